"""Type information for the native module ``vantorel._core``."""

from collections.abc import Awaitable, Mapping, Sequence
from typing import Any, Literal, NotRequired, TypedDict, final

__version__: str
__all__ = [
    "__version__",
    "CoreError",
    "Router",
    "parse",
    "aparse",
    "ocr",
    "aocr",
    "extract",
    "aextract",
    "submit",
    "asubmit",
    "retrieve",
    "aretrieve",
    "parse_webhook",
    "output_formats",
    "validate_output_format",
    "render_parse",
    "render_extract",
    "list_models",
    "modes",
    "providers",
    "pricing",
    "set_pricing",
    "reset_pricing",
    "estimate_cost",
    "resolve_model",
    "score",
    "normalize_text",
    "markdown_to_text",
    "init_logging",
]

class CoreError(Exception):
    """Raised by the core; args[0] is a JSON-encoded error."""

_ModeName = Literal["parse", "ocr", "extract"]
_BlockTypeName = Literal[
    "text",
    "title",
    "section_header",
    "list",
    "table",
    "figure",
    "header",
    "footer",
    "footnote",
    "caption",
    "formula",
    "other",
]
_ErrorKindName = Literal[
    "authentication",
    "rate_limit",
    "bad_request",
    "provider",
    "timeout",
    "unsupported_model",
    "input",
    "network",
]

# ---- Requests (the keys the readers look at; others are ignored) ----------

class _PathInput(TypedDict):
    kind: Literal["path"]
    path: str

class _BytesInput(TypedDict):
    kind: Literal["bytes"]
    data: str  # base64 text
    filename: str

class _UrlInput(TypedDict):
    kind: Literal["url"]
    url: str

_DocumentInput = _PathInput | _BytesInput | _UrlInput

class _DocumentRequest(TypedDict, total=False):
    input: _DocumentInput  # required
    model: str  # required
    pages: str | None
    language: str | None
    output: Literal["markdown", "text"]
    output_format: str | None
    provider_options: Any
    include_raw: bool
    timeout_secs: float
    max_retries: int
    api_key: str | None
    base_url: str | None
    webhook_url: str | None
    metadata: Mapping[str, Any]

class _ExtractRequest(_DocumentRequest, total=False):
    schema: Mapping[str, Any]  # required
    instructions: str | None
    citations: bool

class _RetrieveOptions(TypedDict, total=False):
    api_key: str | None
    base_url: str | None
    timeout_secs: float
    max_retries: int

# ---- Results (absent values leave their key out) ------------------------------

class _BBox(TypedDict):
    x0: float
    y0: float
    x1: float
    y1: float

class _Block(TypedDict):
    type: _BlockTypeName
    content: str
    text: NotRequired[str]
    bbox: NotRequired[_BBox]
    confidence: NotRequired[float]
    page_number: int

class _Page(TypedDict):
    page_number: int
    width: NotRequired[float]
    height: NotRequired[float]
    markdown: str
    text: str
    blocks: list[_Block]

class _Usage(TypedDict):
    pages: int
    credits: NotRequired[float]
    provider_cost_usd: NotRequired[float]

class _ParseResponse(TypedDict):
    id: str
    provider: str
    model: str
    provider_job_id: NotRequired[str]
    pages: list[_Page]
    markdown: str
    text: str
    usage: _Usage
    cost_usd: NotRequired[float]
    latency_ms: int
    created_at: str
    metadata: NotRequired[dict[str, Any]]
    raw: NotRequired[Any]

class _TextSpan(TypedDict):
    text: str
    bbox: NotRequired[_BBox]
    confidence: NotRequired[float]

class _OcrPage(TypedDict):
    page_number: int
    width: NotRequired[float]
    height: NotRequired[float]
    text: str
    lines: list[_TextSpan]
    words: list[_TextSpan]

class _TextResponse(TypedDict):
    id: str
    provider: str
    model: str
    provider_job_id: NotRequired[str]
    pages: list[_OcrPage]
    text: str
    usage: _Usage
    cost_usd: NotRequired[float]
    latency_ms: int
    created_at: str
    metadata: NotRequired[dict[str, Any]]
    raw: NotRequired[Any]

class _Citation(TypedDict):
    page_number: int
    bbox: NotRequired[_BBox]
    text: NotRequired[str]

class _ExtractField(TypedDict):
    confidence: NotRequired[float]
    citations: NotRequired[list[_Citation]]

class _ExtractResponse(TypedDict):
    id: str
    provider: str
    model: str
    provider_job_id: NotRequired[str]
    data: Any
    fields: NotRequired[dict[str, _ExtractField]]
    usage: _Usage
    cost_usd: NotRequired[float]
    latency_ms: int
    created_at: str
    metadata: NotRequired[dict[str, Any]]
    raw: NotRequired[Any]

class _JobHandle(TypedDict):
    provider: str
    model: str
    job_id: str
    submitted_at: str
    output: Literal["markdown", "text"]
    include_raw: bool
    base_url: NotRequired[str]
    provider_state: NotRequired[Any]
    metadata: NotRequired[dict[str, Any]]

class _RetrievePending(TypedDict):
    status: Literal["pending"]

class _RetrieveSucceeded(TypedDict):
    status: Literal["succeeded"]
    result: _ParseResponse

_RetrieveStatus = _RetrievePending | _RetrieveSucceeded

class _ErrorDict(TypedDict):
    kind: _ErrorKindName
    message: str
    provider: str | None
    status_code: int | None
    job_id: str | None
    retryable: bool

class _WebhookStatus(TypedDict):
    status: Literal["pending", "finished", "succeeded", "failed"]
    result: NotRequired[_ParseResponse | _ErrorDict]

class _WebhookResult(TypedDict):
    job: _JobHandle | None
    status: _WebhookStatus

class _ModelDict(TypedDict):
    provider: str
    model: str
    description: str
    default: bool
    modes: list[_ModeName]

class _ProviderDict(TypedDict):
    name: str
    display_name: str
    env_var: str
    base_url: str
    docs: str
    self_hosted: bool
    models: list[_ModelDict]

class _PriceDict(TypedDict, total=False):
    parse: float
    ocr: float
    extract: float
    source: str
    updated: str

# ---- Functions -------------------------------------------------------------------

def parse(request: dict[str, Any], data: bytes | None = None) -> _ParseResponse:
    """Run a `parse`-mode request synchronously."""

def aparse(request: dict[str, Any], data: bytes | None = None) -> Awaitable[_ParseResponse]:
    """Async variant of [`parse`] returning an awaitable."""

def ocr(request: dict[str, Any], data: bytes | None = None) -> _TextResponse:
    """Run an `ocr`-mode request synchronously."""

def aocr(request: dict[str, Any], data: bytes | None = None) -> Awaitable[_TextResponse]:
    """Async variant of [`ocr`] returning an awaitable."""

def extract(request: dict[str, Any], data: bytes | None = None) -> _ExtractResponse:
    """Run an `extract`-mode request synchronously."""

def aextract(request: dict[str, Any], data: bytes | None = None) -> Awaitable[_ExtractResponse]:
    """Async variant of [`extract`] returning an awaitable."""

def submit(request: dict[str, Any], data: bytes | None = None) -> _JobHandle:
    """Start a `parse` job and return the job handle as a dict."""

def asubmit(request: dict[str, Any], data: bytes | None = None) -> Awaitable[_JobHandle]:
    """Async variant of [`submit`]."""

def retrieve(job: dict[str, Any], options: dict[str, Any] | None = None) -> _RetrieveStatus:
    """Check a submitted job once."""

def aretrieve(
    job: dict[str, Any], options: dict[str, Any] | None = None
) -> Awaitable[_RetrieveStatus]:
    """Async variant of [`retrieve`]."""

def parse_webhook(model: str, payload: Any) -> _WebhookResult:
    """Interpret a provider webhook body (no network)."""

_OutputFormatName = Literal["vantorel", "reducto", "extend", "llamaparse"]

def output_formats() -> list[_OutputFormatName]:
    """Every value `output_format` accepts, in documentation order."""

def validate_output_format(format: str) -> _OutputFormatName:
    """Fail fast on an unknown `output_format`; returns its canonical name."""

def render_parse(response: dict[str, Any], format: str) -> dict[str, Any]:
    """Render a unified `ParseResponse` dict in a provider's native JSON shape."""

def render_extract(response: dict[str, Any], format: str) -> dict[str, Any]:
    """Render a unified `ExtractResponse` dict in a provider's native JSON shape."""

def list_models(mode: str | None = None) -> list[str]:
    """All fully-qualified model names, optionally restricted to the ones serving `mode`."""

def modes() -> list[_ModeName]:
    """The known modes, in order."""

def providers() -> list[_ProviderDict]: ...
def pricing() -> dict[str, _PriceDict]: ...
def set_pricing(prices: dict[str, float], mode: str = "parse") -> None: ...
def reset_pricing() -> None: ...
def estimate_cost(model: str, mode: str, pages: int) -> float | None: ...
def resolve_model(model: str, mode: str | None = None) -> str:
    """Validate and canonicalise a model string ("reducto" -> "reducto/standard")."""

def init_logging(level: str) -> None:
    """Enable core tracing output to stderr at the given level (e.g. "info", "debug")."""

# ---- Router ------------------------------------------------------------------------

class _ModelStatsDict(TypedDict):
    successes: int
    failures: int
    total_latency_ms: int
    total_cost_usd: float
    total_pages: int

@final
class Router:
    """Multi-model router with fallbacks. All models must support the router's mode."""

    def __new__(
        cls,
        models: Sequence[str],
        mode: str = "parse",
        strategy: str = "ordered",
        fallback_on: Sequence[_ErrorKindName] | None = None,
    ) -> Router: ...
    def models(self) -> list[str]: ...
    def mode(self) -> _ModeName: ...
    def plan(self) -> list[str]: ...
    def parse(self, request: dict[str, Any], data: bytes | None = None) -> _ParseResponse: ...
    def aparse(
        self, request: dict[str, Any], data: bytes | None = None
    ) -> Awaitable[_ParseResponse]: ...
    def ocr(self, request: dict[str, Any], data: bytes | None = None) -> _TextResponse: ...
    def aocr(self, request: dict[str, Any], data: bytes | None = None) -> Awaitable[_TextResponse]: ...
    def extract(self, request: dict[str, Any], data: bytes | None = None) -> _ExtractResponse: ...
    def aextract(
        self, request: dict[str, Any], data: bytes | None = None
    ) -> Awaitable[_ExtractResponse]: ...
    def stats(self) -> dict[str, _ModelStatsDict]: ...

# ---- Scoring and text ------------------------------------------------------------

class _ScoreResult(TypedDict):
    char_similarity: float
    cer: float
    wer: float
    word_recall: float
    word_precision: float
    word_f1: float
    order_score: NotRequired[float]
    table_score: NotRequired[float]
    teds_grid: NotRequired[float]
    pred_chars: int
    truth_chars: int
    rule_pass_rate: NotRequired[float]
    rules_passed: NotRequired[int]
    rules_total: NotRequired[int]

def score(
    prediction: str,
    truth: str,
    case_insensitive: bool = True,
    strip_markdown: bool = True,
    strip_punctuation: bool = False,
) -> _ScoreResult:
    """Benchmark metrics between a prediction and ground truth."""

def normalize_text(
    text: str,
    case_insensitive: bool = True,
    strip_markdown: bool = True,
    strip_punctuation: bool = False,
) -> str: ...
def markdown_to_text(md: str) -> str: ...
