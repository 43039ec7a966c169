"""Type information for the native module ``vantorel._core``."""

from collections.abc import Awaitable, Mapping
from typing import Any, Literal, NotRequired, TypedDict

__version__: str
__all__: list[str]

class CoreError(Exception):
    """Raised by the core; args[0] is a JSON-encoded error."""

ModeName = Literal["parse", "ocr", "extract"]
BlockTypeName = Literal[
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
ErrorKindName = Literal[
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

class PathInput(TypedDict):
    kind: Literal["path"]
    path: str

class BytesInput(TypedDict):
    kind: Literal["bytes"]
    data: str  # base64 text
    filename: str

class UrlInput(TypedDict):
    kind: Literal["url"]
    url: str

DocumentInput = PathInput | BytesInput | UrlInput

class DocumentRequest(TypedDict, total=False):
    input: DocumentInput  # required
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

class ExtractRequest(DocumentRequest, total=False):
    schema: Mapping[str, Any]  # required
    instructions: str | None
    citations: bool

class RetrieveOptions(TypedDict, total=False):
    api_key: str | None
    base_url: str | None
    timeout_secs: float
    max_retries: int

# ---- Results (absent values leave their key out) ------------------------------

class BBox(TypedDict):
    x0: float
    y0: float
    x1: float
    y1: float

class Block(TypedDict):
    type: BlockTypeName
    content: str
    text: NotRequired[str]
    bbox: NotRequired[BBox]
    confidence: NotRequired[float]
    page_number: int

class Page(TypedDict):
    page_number: int
    width: NotRequired[float]
    height: NotRequired[float]
    markdown: str
    text: str
    blocks: list[Block]

class Usage(TypedDict):
    pages: int
    credits: NotRequired[float]
    provider_cost_usd: NotRequired[float]

class ParseResponse(TypedDict):
    id: str
    provider: str
    model: str
    provider_job_id: NotRequired[str]
    pages: list[Page]
    markdown: str
    text: str
    usage: Usage
    cost_usd: NotRequired[float]
    latency_ms: int
    created_at: str
    metadata: NotRequired[dict[str, Any]]
    raw: NotRequired[Any]

class TextSpan(TypedDict):
    text: str
    bbox: NotRequired[BBox]
    confidence: NotRequired[float]

class OcrPage(TypedDict):
    page_number: int
    width: NotRequired[float]
    height: NotRequired[float]
    text: str
    lines: list[TextSpan]
    words: list[TextSpan]

class TextResponse(TypedDict):
    id: str
    provider: str
    model: str
    provider_job_id: NotRequired[str]
    pages: list[OcrPage]
    text: str
    usage: Usage
    cost_usd: NotRequired[float]
    latency_ms: int
    created_at: str
    metadata: NotRequired[dict[str, Any]]
    raw: NotRequired[Any]

class Citation(TypedDict):
    page_number: int
    bbox: NotRequired[BBox]
    text: NotRequired[str]

class ExtractField(TypedDict):
    confidence: NotRequired[float]
    citations: NotRequired[list[Citation]]

class ExtractResponse(TypedDict):
    id: str
    provider: str
    model: str
    provider_job_id: NotRequired[str]
    data: Any
    fields: NotRequired[dict[str, ExtractField]]
    usage: Usage
    cost_usd: NotRequired[float]
    latency_ms: int
    created_at: str
    metadata: NotRequired[dict[str, Any]]
    raw: NotRequired[Any]

class JobHandle(TypedDict):
    provider: str
    model: str
    job_id: str
    submitted_at: str
    output: Literal["markdown", "text"]
    include_raw: bool
    base_url: NotRequired[str]
    provider_state: NotRequired[Any]
    metadata: NotRequired[dict[str, Any]]

class RetrievePending(TypedDict):
    status: Literal["pending"]

class RetrieveSucceeded(TypedDict):
    status: Literal["succeeded"]
    result: ParseResponse

RetrieveStatus = RetrievePending | RetrieveSucceeded

class ErrorDict(TypedDict):
    kind: ErrorKindName
    message: str
    provider: str | None
    status_code: int | None
    job_id: str | None
    retryable: bool

class WebhookStatus(TypedDict):
    status: Literal["pending", "finished", "succeeded", "failed"]
    result: NotRequired[ParseResponse | ErrorDict]

class WebhookResult(TypedDict):
    job: JobHandle | None
    status: WebhookStatus

class ModelDict(TypedDict):
    provider: str
    model: str
    description: str
    default: bool
    modes: list[ModeName]

class ProviderDict(TypedDict):
    name: str
    display_name: str
    env_var: str
    base_url: str
    docs: str
    self_hosted: bool
    models: list[ModelDict]

class PriceDict(TypedDict, total=False):
    parse: float
    ocr: float
    extract: float
    source: str
    updated: str

# ---- Functions -------------------------------------------------------------------

def parse(request: dict[str, Any], data: bytes | None = None) -> ParseResponse:
    """Run a `parse`-mode request synchronously."""

def aparse(request: dict[str, Any], data: bytes | None = None) -> Awaitable[ParseResponse]:
    """Async variant of [`parse`] returning an awaitable."""

def ocr(request: dict[str, Any], data: bytes | None = None) -> TextResponse:
    """Run an `ocr`-mode request synchronously."""

def aocr(request: dict[str, Any], data: bytes | None = None) -> Awaitable[TextResponse]:
    """Async variant of [`ocr`] returning an awaitable."""

def extract(request: dict[str, Any], data: bytes | None = None) -> ExtractResponse:
    """Run an `extract`-mode request synchronously."""

def aextract(request: dict[str, Any], data: bytes | None = None) -> Awaitable[ExtractResponse]:
    """Async variant of [`extract`] returning an awaitable."""

def submit(request: dict[str, Any], data: bytes | None = None) -> JobHandle:
    """Start a `parse` job and return the job handle as a dict."""

def asubmit(request: dict[str, Any], data: bytes | None = None) -> Awaitable[JobHandle]:
    """Async variant of [`submit`]."""

def retrieve(job: dict[str, Any], options: dict[str, Any] | None = None) -> RetrieveStatus:
    """Check a submitted job once."""

def aretrieve(
    job: dict[str, Any], options: dict[str, Any] | None = None
) -> Awaitable[RetrieveStatus]:
    """Async variant of [`retrieve`]."""

def parse_webhook(model: str, payload: Any) -> WebhookResult:
    """Interpret a provider webhook body (no network)."""

def list_models(mode: str | None = None) -> list[str]:
    """All fully-qualified model names, optionally restricted to the ones serving `mode`."""

def modes() -> list[ModeName]:
    """The known modes, in order."""

def providers() -> list[ProviderDict]: ...
def pricing() -> dict[str, PriceDict]: ...
def set_pricing(prices: dict[str, float], mode: str = "parse") -> None: ...
def reset_pricing() -> None: ...
def estimate_cost(model: str, mode: str, pages: int) -> float | None: ...
def resolve_model(model: str, mode: str | None = None) -> str:
    """Validate and canonicalise a model string ("reducto" -> "reducto/standard")."""

def init_logging(level: str) -> None:
    """Enable core tracing output to stderr at the given level (e.g. "info", "debug")."""
