"""Documents to text and data through many document-AI services.

parse, ocr and extract take a request dict and return one result dict
whatever the provider:

    import vantorel
    result = vantorel.parse({"input": {"kind": "path", "path": "a.pdf"},
                             "model": "tesseract"})
    print(result["markdown"])

submit and retrieve run provider-side jobs, parse_webhook reads their
webhooks, Router tries several models in turn. aparse, aocr, aextract,
asubmit and aretrieve are the awaitable forms for asyncio: each returns a
future of the running loop, already started, to await or pass to
asyncio.gather (asyncio.create_task takes coroutines only). The price table
(pricing, set_pricing, estimate_cost), the provider registry (providers,
list_models, resolve_model), rendering in other services' shapes
(render_parse, render_extract) and benchmark scoring (score) need no
network. Failures raise CoreError.

The work is done by the native module ``vantorel._core``; this package
re-exports its public names. The native functions carry short fixed help
texts; the full help of every name (the request keys, what each call
returns and raises, examples) is in the type stubs ``_core.pyi``, which
editors and type checkers show.
"""

from typing import TYPE_CHECKING, Any

from . import _core
from ._core import *  # noqa: F401,F403
from ._core import CoreError, __version__  # noqa: F401

__all__ = list(_core.__all__)

if TYPE_CHECKING:
    from typing import TypeAlias

    # The stubs' request shapes under public names, to annotate a request
    # with. They are for type checkers only (import them under TYPE_CHECKING):
    # the native module has no such classes, so they are not in __all__.
    DocumentRequest: TypeAlias = _core._DocumentRequest
    ExtractRequest: TypeAlias = _core._ExtractRequest
    RetrieveOptions: TypeAlias = _core._RetrieveOptions


# CoreError names "_core" as its module, which cannot be imported by that
# name, so pickle cannot find the class by reference (and cloudpickle would
# copy it by value, making a look-alike that `except CoreError` misses). It is
# rebuilt through this module's function instead.
def _rebuild_core_error(*args: Any) -> CoreError:
    return CoreError(*args)


def _reduce_core_error(self: CoreError) -> tuple[Any, ...]:
    return (_rebuild_core_error, self.args, self.__dict__ or None)


setattr(CoreError, "__reduce__", _reduce_core_error)
