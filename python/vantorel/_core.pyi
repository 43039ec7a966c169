"""Type information for the native module ``vantorel._core``."""

from asyncio import Future
from collections.abc import Iterator, Mapping, Sequence
from typing import (
    Any,
    Literal,
    NotRequired,
    Protocol,
    Required,
    TypedDict,
    TypeVar,
    final,
)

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
    """Raised when a call fails. args[0] is the error as JSON text; json.loads
    gives a dict with kind (authentication, rate_limit, bad_request, provider,
    timeout, unsupported_model, input or network), message, provider,
    status_code, job_id and retryable (True when trying again may succeed).

    Example:
        try:
            vantorel.parse(request)
        except vantorel.CoreError as e:
            error = json.loads(e.args[0])
    """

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
# The keys marked Required are the ones the readers refuse to do without, also
# when the document's bytes come as data; a Router still wants "model", which
# it replaces.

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
    input: Required[_DocumentInput]
    model: Required[str]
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
    schema: Required[Mapping[str, Any]]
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
# A parameter takes the stub's own shape (a request written as one, or what
# another call returned) or any dict, as the readers do. Not any Mapping: the
# calls refuse what is not a dict.

def parse(request: _DocumentRequest | dict[str, Any], data: bytes | None = None) -> _ParseResponse:
    """Parse a document into pages of markdown and text with typed blocks and
    boxes, through the provider the model names.

    request is a dict. "input" (the document) and "model" are required:
      {"kind": "path", "path": "a.pdf"}, {"kind": "bytes", "data": <base64 text>,
      "filename": "a.pdf"} or {"kind": "url", "url": "https://..."}; "model" is a
      provider id ("tesseract", "reducto") or provider/model ("reducto/agentic").
    Optional keys: pages ("1-3,7"), language, output ("markdown" or "text"),
    output_format, provider_options (a dict of the provider's own options),
    include_raw, timeout_secs (default 300, for the whole call including waits
    and polls), max_retries (default 2), api_key, base_url, webhook_url and
    metadata. Keys not in this list are ignored, so a misspelt key does nothing.
    data, when given, is the document's bytes. The request still needs its
    input, of which only the file name is kept as the name of the bytes (a
    path is not read, a URL not fetched).

    Returns a dict: id, provider, model (provider/model), pages (each with
    page_number, width and height when known, markdown, text and blocks of
    type, content, text, bbox, confidence, page_number), markdown, text,
    usage, cost_usd, latency_ms, created_at, metadata and, with include_raw,
    raw.

    Raises CoreError when the call fails (args[0] is the error as JSON text with
    kind, message, provider, status_code, job_id and retryable), ValueError when
    the request cannot be read and TypeError for arguments of the wrong type.

    Example:
        result = parse({"input": {"kind": "path", "path": "a.pdf"},
                        "model": "tesseract"})
        print(result["markdown"])
    """

def aparse(
    request: _DocumentRequest | dict[str, Any], data: bytes | None = None
) -> Future[_ParseResponse]:
    """Awaitable form of parse: takes the same arguments and returns an asyncio
    future of the running event loop, whose call has already started; awaiting
    it gives what parse returns or raises what it raises. Bad arguments raise at
    once, before anything is awaited; cancelling the future stops the call.
    It is not a coroutine, so asyncio.create_task and TaskGroup.create_task
    refuse it: await it, pass it to asyncio.gather or asyncio.ensure_future,
    or await it in a coroutine of your own to run it in a TaskGroup.

    Example:
        result = await aparse(request)
    """

def ocr(request: _DocumentRequest | dict[str, Any], data: bytes | None = None) -> _TextResponse:
    """Read the text of a document as lines and words with their boxes.

    Takes the same request as parse (see parse).

    Returns a dict: id, provider, model, text, pages (each with page_number,
    width and height when known, text, lines and words; a line or word has
    text, bbox and confidence), usage, cost_usd, latency_ms, created_at,
    metadata and, with include_raw, raw.

    Raises CoreError when the call fails (args[0] is the error as JSON text with
    kind, message, provider, status_code, job_id and retryable), ValueError when
    the request cannot be read and TypeError for arguments of the wrong type.
    """

def aocr(
    request: _DocumentRequest | dict[str, Any], data: bytes | None = None
) -> Future[_TextResponse]:
    """Awaitable form of ocr: takes the same arguments and returns an asyncio
    future of the running event loop, whose call has already started; awaiting
    it gives what ocr returns or raises what it raises. Bad arguments raise at
    once, before anything is awaited; cancelling the future stops the call.
    It is not a coroutine, so asyncio.create_task and TaskGroup.create_task
    refuse it: await it, pass it to asyncio.gather or asyncio.ensure_future,
    or await it in a coroutine of your own to run it in a TaskGroup.

    Example:
        result = await aocr(request)
    """

def extract(
    request: _ExtractRequest | dict[str, Any], data: bytes | None = None
) -> _ExtractResponse:
    """Extract fields from a document as JSON shaped by a JSON Schema.

    request holds the keys of a parse request (see parse) plus "schema"
    (a JSON Schema dict, required), "instructions" (text for the model) and
    "citations" (True asks where each value was found).

    Returns a dict: id, provider, model, data (the extracted values), fields
    (per field path its confidence and citations of page_number, bbox, text),
    usage, cost_usd, latency_ms, created_at, metadata and, with include_raw,
    raw.

    Raises CoreError when the call fails (args[0] is the error as JSON text with
    kind, message, provider, status_code, job_id and retryable), ValueError when
    the request cannot be read and TypeError for arguments of the wrong type.

    Example:
        extract({"input": {"kind": "path", "path": "invoice.pdf"},
                 "model": "reducto",
                 "schema": {"type": "object",
                            "properties": {"total": {"type": "number"}}}})["data"]
    """

def aextract(
    request: _ExtractRequest | dict[str, Any], data: bytes | None = None
) -> Future[_ExtractResponse]:
    """Awaitable form of extract: takes the same arguments and returns an asyncio
    future of the running event loop, whose call has already started; awaiting
    it gives what extract returns or raises what it raises. Bad arguments raise at
    once, before anything is awaited; cancelling the future stops the call.
    It is not a coroutine, so asyncio.create_task and TaskGroup.create_task
    refuse it: await it, pass it to asyncio.gather or asyncio.ensure_future,
    or await it in a coroutine of your own to run it in a TaskGroup.

    Example:
        result = await aextract(request)
    """

def submit(request: _DocumentRequest | dict[str, Any], data: bytes | None = None) -> _JobHandle:
    """Start a parse as a job on the provider's side and return without waiting.

    Takes the same request as parse (see parse); webhook_url asks the
    service to post to that address when the job ends (read the body with
    parse_webhook). Jobs exist for reducto, extend, llamaparse and zorvane;
    other providers raise CoreError with kind unsupported_model.

    Returns the job handle: a dict (provider, model, job_id, submitted_at and
    what retrieve needs) to keep and pass to retrieve. It holds no API key.

    Raises CoreError when the call fails (args[0] is the error as JSON text with
    kind, message, provider, status_code, job_id and retryable), ValueError when
    the request cannot be read and TypeError for arguments of the wrong type.
    """

def asubmit(
    request: _DocumentRequest | dict[str, Any], data: bytes | None = None
) -> Future[_JobHandle]:
    """Awaitable form of submit: takes the same arguments and returns an asyncio
    future of the running event loop, whose call has already started; awaiting
    it gives what submit returns or raises what it raises. Bad arguments raise at
    once, before anything is awaited; cancelling the future stops the call.
    It is not a coroutine, so asyncio.create_task and TaskGroup.create_task
    refuse it: await it, pass it to asyncio.gather or asyncio.ensure_future,
    or await it in a coroutine of your own to run it in a TaskGroup.

    Example:
        result = await asubmit(request)
    """

def retrieve(
    job: _JobHandle | dict[str, Any],
    options: _RetrieveOptions | dict[str, Any] | None = None,
) -> _RetrieveStatus:
    """Check a submitted job once, without waiting for it to end.

    job is the dict submit returned (or the job of a webhook result). options,
    a dict, may give api_key, base_url, timeout_secs (default 120) and
    max_retries (default 2).

    Returns {"status": "pending"} or {"status": "succeeded", "result": <the
    parse result, as parse returns it>}. A failed job raises CoreError.

    Example:
        job = submit(request)
        while (status := retrieve(job))["status"] == "pending":
            time.sleep(5)

    The handle keeps no key: after a submit given an "api_key", pass the same
    key again, or retrieve fails with "no API key for …":
        key = os.environ["REDUCTO_API_KEY"]
        job = submit({"input": {"kind": "url", "url": "https://example.com/a.pdf"},
                      "model": "reducto", "api_key": key})
        status = retrieve(job, {"api_key": key})
    """

def aretrieve(
    job: _JobHandle | dict[str, Any],
    options: _RetrieveOptions | dict[str, Any] | None = None,
) -> Future[_RetrieveStatus]:
    """Awaitable form of retrieve: takes the same arguments and returns an asyncio
    future of the running event loop, whose call has already started; awaiting
    it gives what retrieve returns or raises what it raises. Bad arguments raise at
    once, before anything is awaited; cancelling the future stops the call.
    It is not a coroutine, so asyncio.create_task and TaskGroup.create_task
    refuse it: await it, pass it to asyncio.gather or asyncio.ensure_future,
    or await it in a coroutine of your own to run it in a TaskGroup.

    Example:
        result = await aretrieve(job)
    """

def parse_webhook(model: str, payload: Any) -> _WebhookResult:
    """Read the body of a webhook a provider posted about a job. No network is
    used and the sender is not checked: verify the delivery first.

    model names the provider ("reducto", "extend", "llamaparse"); payload is
    the decoded JSON body (a dict, as json.loads gives it).

    Returns {"job": <a job handle for retrieve, or None>, "status": {"status":
    "pending" | "finished" | "succeeded" | "failed", ...}}; finished means the
    result is ready for retrieve.

    Raises CoreError for a body the provider does not send (or a provider
    without webhooks) and ValueError for a payload that is not JSON data.
    """

_OutputFormatName = Literal["vantorel", "reducto", "extend", "llamaparse"]

def output_formats() -> list[_OutputFormatName]:
    """The names render_parse and render_extract accept, in documentation order:
    ["vantorel", "reducto", "extend", "llamaparse"].
    """

def validate_output_format(format: str) -> _OutputFormatName:
    """Check an output format name before any call is made.

    Returns the name in its canonical form; raises CoreError (kind input)
    naming the accepted formats when it is unknown.
    """

def render_parse(response: _ParseResponse | dict[str, Any], format: str) -> dict[str, Any]:
    """Render a parse result (a dict as parse returns it) in the JSON shape of
    another service, so code written for that service can read it.

    format is one of output_formats(); "vantorel" gives the result unchanged.
    Returns a dict; raises CoreError (kind input) for an unknown format and
    ValueError for a result dict that cannot be read.
    """

def render_extract(response: _ExtractResponse | dict[str, Any], format: str) -> dict[str, Any]:
    """Render an extract result (a dict as extract returns it) in the JSON shape
    of another service; format is one of output_formats().

    Returns a dict; raises CoreError (kind input) for an unknown format and
    ValueError for a result dict that cannot be read.
    """

def list_models(mode: str | None = None) -> list[str]:
    """Every model as "provider/model", in registry order; with mode ("parse",
    "ocr" or "extract") only the models that serve it.

    Raises CoreError with kind input for an unknown mode.
    """

def modes() -> list[_ModeName]:
    """The known modes, in order."""

def providers() -> list[_ProviderDict]:
    """The providers and their models, as a list of dicts: name (the id used in
    a model reference), display_name, env_var (the API key variable),
    base_url (the default endpoint), docs, self_hosted and models (each with
    provider, model, description, default and modes).
    """

def pricing() -> dict[str, _PriceDict]:
    """The price table now in use: a dict from "provider/model" to its prices in
    USD per page ("parse", "ocr", "extract", each present when known) with
    "source" and "updated" (a date). Includes the changes set_pricing made.
    """

# dict is invariant: dict[str, int] is no dict[str, float], yet int prices are
# taken (any number is).
def set_pricing(prices: dict[str, float] | dict[str, int], mode: str = "parse") -> None:
    """Override prices for this process: prices maps "provider/model" to USD per
    page for mode ("parse", "ocr" or "extract"; default "parse"). Results
    stamped afterwards use these prices unless the service reports its own
    cost. reset_pricing undoes every override.

    Raises TypeError for a prices value that is not a number and CoreError
    (kind input) for an unknown mode.

    Example:
        set_pricing({"reducto/standard": 0.012})
    """

def reset_pricing() -> None:
    """Drop every set_pricing override; the built-in prices apply again."""

def estimate_cost(model: str, mode: str, pages: int) -> float | None:
    """The cost in USD of pages pages with model in mode, from the price table:
    price per page times pages, or None when the table has no price for it.

    model is the full "provider/model" id (resolve_model gives it); mode is
    "parse", "ocr" or "extract". Raises CoreError (kind input) for an unknown
    mode and OverflowError for a negative page count.

    Example:
        estimate_cost(resolve_model("reducto"), "parse", 10)
    """

def resolve_model(model: str, mode: str | None = None) -> str:
    """The full "provider/model" id of a model reference ("reducto" gives
    "reducto/standard"). With mode, the model must serve it and a bare
    provider id gives its default model for that mode.

    Raises CoreError with kind unsupported_model for an unknown provider or
    model, or one that does not serve mode, and with kind input for an unknown
    mode.
    """

def init_logging(level: str) -> None:
    """Turn on logging to standard error; it is off until this is called.

    level is a level ("error", "warn", "info", "debug", "trace") or a filter
    such as "vantorel_core=debug,warn". Only the first call installs the
    writer; later calls change nothing. Lines carry no API key or URL query
    string; NO_COLOR turns colour off. Raises ValueError for a filter that
    cannot be read.
    """

# ---- Router ------------------------------------------------------------------------

class _ModelStatsDict(TypedDict):
    successes: int
    failures: int
    total_latency_ms: int
    total_cost_usd: float
    total_pages: int

_T_co = TypeVar("_T_co", covariant=True)

class _SequenceNotStr(Protocol[_T_co]):
    # Sequence without str: a str is a Sequence[str] of its letters, which
    # Router refuses. str.__contains__ takes only a str, so str does not match.
    # Indexed by int only, as every Sequence is: a deque takes no slice.
    def __getitem__(self, index: int, /) -> _T_co: ...
    def __contains__(self, value: object, /) -> bool: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[_T_co]: ...
    def __reversed__(self) -> Iterator[_T_co]: ...
    def index(self, value: Any, start: int = 0, stop: int = ..., /) -> int: ...
    def count(self, value: Any, /) -> int: ...

@final
class Router:
    """Tries several models for one mode, in order or in rotation, falling back
    to the next model when an attempt fails with a chosen kind of error, and
    counts successes and failures per model.

    models is a list, tuple or other sequence (not a str) of model references,
    at least one, each serving mode ("parse", "ocr" or "extract"). strategy is
    "ordered" (always start at the first model) or "round_robin" (start one
    further each call). fallback_on lists the error kinds that move on to the
    next model (default: provider, rate_limit, timeout and network). The
    request's api_key and base_url go only to attempts on the first model's
    provider; other providers use their own environment variables.

    Raises CoreError for a model that cannot be resolved or does not serve
    mode and for an unknown mode or strategy, ValueError for an unknown error
    kind.

    Example:
        router = Router(["reducto", "llamaparse"], fallback_on=["provider"])
        result = router.parse(request)
    """

    def __new__(
        cls,
        models: _SequenceNotStr[str],
        mode: str = "parse",
        strategy: str = "ordered",
        fallback_on: Sequence[_ErrorKindName] | None = None,
    ) -> Router: ...
    def models(self) -> list[str]:
        """The router's models as full "provider/model" ids, in the given order."""
    def mode(self) -> _ModeName:
        """The mode every call of this router runs: "parse", "ocr" or "extract"."""
    def plan(self) -> list[str]:
        """The order in which a call would try the models. With round_robin each
        plan() takes a turn of the rotation, as a call does.
        """
    def parse(
        self, request: _DocumentRequest | dict[str, Any], data: bytes | None = None
    ) -> _ParseResponse:
        """Parse with the router's models (mode "parse"), falling back as the router
        says. request is a parse request (see vantorel.parse); its "model"
        is replaced by each model in turn.

        Returns the result of the first model that succeeds; when a later model
        succeeded, its metadata holds vantorel_fallback_index and
        vantorel_fallback_from_error. Raises the last attempt's CoreError when
        no model succeeds.
        """
    def aparse(
        self, request: _DocumentRequest | dict[str, Any], data: bytes | None = None
    ) -> Future[_ParseResponse]:
        """Awaitable form of parse: same arguments; returns an asyncio future
        of the running loop, already started (see vantorel.aparse).
        """
    def ocr(
        self, request: _DocumentRequest | dict[str, Any], data: bytes | None = None
    ) -> _TextResponse:
        """Read text with the router's models (mode "ocr"), falling back as the
        router says; otherwise like parse (see vantorel.ocr).
        """
    def aocr(
        self, request: _DocumentRequest | dict[str, Any], data: bytes | None = None
    ) -> Future[_TextResponse]:
        """Awaitable form of ocr: same arguments; returns an asyncio future
        of the running loop, already started (see vantorel.aocr).
        """
    def extract(
        self, request: _ExtractRequest | dict[str, Any], data: bytes | None = None
    ) -> _ExtractResponse:
        """Extract with the router's models (mode "extract"), falling back as the
        router says; request is an extract request (see vantorel.extract).
        """
    def aextract(
        self, request: _ExtractRequest | dict[str, Any], data: bytes | None = None
    ) -> Future[_ExtractResponse]:
        """Awaitable form of extract: same arguments; returns an asyncio future
        of the running loop, already started (see vantorel.aextract).
        """
    def stats(self) -> dict[str, _ModelStatsDict]:
        """Counts per model since the router was made: a dict from "provider/model"
        to successes, failures, total_latency_ms, total_cost_usd and total_pages.
        """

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
    """Compare a prediction with ground truth, both texts (markdown tables
    included), as document benchmarks do.

    The options say how both texts are normalised first: case_insensitive
    (default True), strip_markdown (default True), strip_punctuation (default
    False).

    Returns a dict: char_similarity, cer (character error rate), wer (word
    error rate), word_recall, word_precision, word_f1, pred_chars and
    truth_chars, and order_score, table_score and teds_grid when both texts
    allow them. Raises CoreError (kind input) for texts over 1,000,000
    characters or tables past the size limits.

    Example:
        score("a b c", "a b d")["wer"]
    """

def normalize_text(
    text: str,
    case_insensitive: bool = True,
    strip_markdown: bool = True,
    strip_punctuation: bool = False,
) -> str:
    """The text as score sees it after normalisation: with the defaults, markdown
    markup removed and letters case-folded; strip_punctuation also drops
    punctuation. Returns a str.

    Example:
        normalize_text("Hello, **World**")  # "hello, world"
    """

def markdown_to_text(md: str) -> str:
    """Plain text of a markdown text: markup removed, the words kept.

    Example:
        markdown_to_text("# Hi **there**")  # "Hi there"
    """
