"""Calls that fail at run time, each on a line marked "rejected", which the
type checker must refuse too. Type-checked by test_module.py, never run."""

import asyncio
from types import MappingProxyType
from typing import TYPE_CHECKING, Any

import vantorel

if TYPE_CHECKING:
    from vantorel import DocumentRequest, ExtractRequest


async def misuse(request: dict[str, Any], body: Any) -> None:
    vantorel.retrieve(vantorel.parse(request))  # rejected: a result is no job handle
    vantorel.render_parse(vantorel.submit(request), "reducto")  # rejected
    vantorel.render_extract(vantorel.parse(request), "reducto")  # rejected
    vantorel.render_parse(vantorel.ocr(request), "reducto")  # rejected
    vantorel.parse(MappingProxyType({"model": "tesseract"}))  # rejected: only a dict is read
    vantorel.retrieve(vantorel.parse_webhook("reducto", body)["job"])  # rejected: may be None
    vantorel.parse(request, "not bytes")  # rejected
    asyncio.create_task(vantorel.aparse(request))  # rejected: a future, not a coroutine
    async with asyncio.TaskGroup() as group:
        group.create_task(vantorel.aocr(request))  # rejected
    vantorel.render_parse(vantorel.aparse(request), "reducto")  # rejected: not awaited


def requests_short_of_a_key(data: bytes) -> None:
    no_model: DocumentRequest = {"input": {"kind": "path", "path": "a.pdf"}}  # rejected
    vantorel.parse(no_model)
    # The bytes give the document, yet the input is still read for its name.
    no_input: DocumentRequest = {"model": "tesseract"}  # rejected
    vantorel.parse(no_input, data)
    no_schema: ExtractRequest = {"input": {"kind": "url", "url": "https://example.com/a.pdf"},  # rejected
                                 "model": "reducto"}
    vantorel.extract(no_schema)


def routers(name: str) -> None:
    vantorel.Router("reducto")  # rejected: a str is no list of models
    vantorel.Router(name)  # rejected
    vantorel.Router(m for m in ["reducto"])  # rejected: not a sequence
    vantorel.Router(["reducto"], fallback_on="provider")  # rejected
