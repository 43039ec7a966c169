"""The README's flows as a user writes them. Type-checked with mypy and
pyright (both strict) by test_module.py, never run: the calls would need
services and keys."""

import asyncio
import json
import os
import pathlib
import time
from collections import deque
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import vantorel

if TYPE_CHECKING:
    # The request shapes exist for type checkers only.
    from vantorel import DocumentRequest, ExtractRequest, RetrieveOptions

SCHEMA = {"type": "object", "properties": {"total": {"type": "number"}}}


def quick_start() -> None:
    result = vantorel.parse({"input": {"kind": "path", "path": "examples/sample.pdf"},
                             "model": "tesseract"})
    print(result["markdown"], result.get("cost_usd"), result["latency_ms"])

    job = vantorel.submit({"input": {"kind": "url", "url": "https://example.com/a.pdf"},
                           "model": "reducto"})
    status = vantorel.retrieve(job)
    if status["status"] == "succeeded":
        print(status["result"]["markdown"])

    key = os.environ["REDUCTO_API_KEY"]
    job = vantorel.submit({"input": {"kind": "url", "url": "https://example.com/a.pdf"},
                           "model": "reducto", "api_key": key})
    status = vantorel.retrieve(job, {"api_key": key})


def polling(request: dict[str, Any]) -> str:
    job = vantorel.submit(request)
    while (status := vantorel.retrieve(job))["status"] == "pending":
        time.sleep(5)
    assert status["status"] == "succeeded"
    return status["result"]["markdown"]


def requests_of_every_form() -> None:
    typed: DocumentRequest = {"input": {"kind": "path", "path": "a.pdf"}, "model": "tesseract",
                              "language": "deu+eng", "timeout_secs": 60}
    vantorel.parse(typed)
    vantorel.ocr(typed)
    vantorel.submit(typed)
    plain: dict[str, Any] = {"input": {"kind": "path", "path": "a.pdf"}, "model": "reducto"}
    vantorel.parse(plain)
    inferred = {"input": {"kind": "path", "path": "a.pdf"}, "model": "reducto", "pages": "1-3"}
    vantorel.parse(inferred)
    # A key the stub does not list is ignored at run time, and accepted here.
    vantorel.parse({"input": {"kind": "path", "path": "a.pdf"}, "model": "tesseract",
                    "timeout": 5})
    data = pathlib.Path("a.pdf").read_bytes()
    vantorel.parse({"input": {"kind": "path", "path": "a.pdf"}, "model": "tesseract"}, data)
    # With data the input is still required, for its file name.
    named: DocumentRequest = {"input": {"kind": "bytes", "data": "", "filename": "scan.pdf"},
                              "model": "reducto"}
    vantorel.submit(named, data)
    typed_extract: ExtractRequest = {"input": {"kind": "url", "url": "https://example.com/a.pdf"},
                                     "model": "reducto", "schema": SCHEMA, "citations": True}
    vantorel.extract(typed_extract)
    vantorel.extract({"input": {"kind": "path", "path": "invoice.pdf"}, "model": "reducto",
                      "schema": {"type": "object",
                                 "properties": {"total": {"type": "number"}}}})["data"]


def readme_annotation() -> None:
    # As the README writes it, with the import under TYPE_CHECKING above.
    request: "DocumentRequest" = {"input": {"kind": "path", "path": "a.pdf"}, "model": "tesseract"}
    vantorel.parse(request)


def results_passed_back_in(request: dict[str, Any]) -> None:
    vantorel.render_parse(vantorel.parse(request), "reducto")
    vantorel.render_extract(vantorel.extract({**request, "schema": SCHEMA}), "extend")
    vantorel.retrieve(vantorel.submit(request))
    options: RetrieveOptions = {"api_key": "k", "timeout_secs": 30}
    vantorel.retrieve(vantorel.submit(request), options)
    vantorel.retrieve(vantorel.submit(request), {"base_url": "http://127.0.0.1:8000"})
    status = vantorel.retrieve(vantorel.submit(request))
    if status["status"] == "succeeded":
        vantorel.render_parse(status["result"], "llamaparse")
    # A handle kept as JSON and read back, or as a plain dict.
    saved = json.dumps(vantorel.submit(request))
    vantorel.retrieve(json.loads(saved))
    stored: dict[str, Any] = json.loads(saved)
    vantorel.retrieve(stored, {"timeout_secs": 30})


def webhooks(body: bytes) -> None:
    hook = vantorel.parse_webhook("reducto", json.loads(body))
    if hook["job"] is not None and hook["status"]["status"] == "finished":
        status = vantorel.retrieve(hook["job"])
        print(status["status"])
    job = hook["job"]
    if job is not None:
        vantorel.retrieve(job, {"api_key": "k"})


def router(request: dict[str, Any]) -> None:
    r = vantorel.Router(["reducto", "llamaparse"], fallback_on=["provider"])
    result = r.parse(request)
    vantorel.render_parse(result, "reducto")
    print(result.get("metadata", {}).get("vantorel_fallback_index"))
    vantorel.render_parse(r.parse(request), "extend")
    extracting = vantorel.Router(["reducto", "extend"], mode="extract", strategy="round_robin")
    vantorel.Router(("reducto", "extend"), fallback_on=("provider", "timeout"))
    models: list[str] = vantorel.list_models("ocr")
    vantorel.Router(models, mode="ocr")
    vantorel.render_extract(extracting.extract({**request, "schema": SCHEMA}), "reducto")
    print(r.plan(), r.stats()["reducto/standard"]["successes"])


def router_models(chosen: Sequence[str], listed: list[str], fixed: tuple[str, ...],
                  queued: deque[str]) -> None:
    # Models passed on from the caller's own annotated values.
    vantorel.Router(chosen)
    vantorel.Router(listed, mode="ocr")
    vantorel.Router(fixed, strategy="round_robin")
    vantorel.Router(queued)
    vantorel.Router(deque(["reducto", "extend"]))


async def awaitables(request: dict[str, Any], extract_request: ExtractRequest) -> None:
    result = await vantorel.aparse(request)
    vantorel.render_parse(result, "reducto")
    vantorel.render_extract(await vantorel.aextract(extract_request), "reducto")
    status = await vantorel.aretrieve(await vantorel.asubmit(request))
    print(status["status"])
    print((await vantorel.aocr(request))["text"])
    both = await asyncio.gather(vantorel.aparse(request), vantorel.aocr(request))
    print(both[0]["markdown"], both[1]["text"])
    future = asyncio.ensure_future(vantorel.aparse(request))
    future.add_done_callback(lambda f: print(f.result()["markdown"]))
    print((await future)["markdown"])

    async def parse_one(req: dict[str, Any]) -> str:
        return (await vantorel.aparse(req))["markdown"]

    async with asyncio.TaskGroup() as group:
        task = group.create_task(parse_one(request))
    print(task.result())
    r = vantorel.Router(["reducto", "llamaparse"])
    vantorel.render_parse(await r.aparse(request), "reducto")
    print(await asyncio.wait_for(vantorel.aparse(request), timeout=10))


def errors_and_the_rest(request: dict[str, Any]) -> None:
    try:
        vantorel.parse(request)
    except vantorel.CoreError as e:
        error = json.loads(e.args[0])
        print(error["kind"], error["retryable"])
    vantorel.set_pricing({"reducto/standard": 0.012})
    vantorel.set_pricing({"reducto/standard": 1}, "extract")
    vantorel.set_pricing({"reducto/standard": 1, "extend/default": 0.5})
    whole: dict[str, int] = {"reducto/standard": 0}
    vantorel.set_pricing(whole)
    print(vantorel.estimate_cost(vantorel.resolve_model("reducto"), "parse", 10))
    print(vantorel.score("a b c", "a b d")["wer"], vantorel.list_models("extract"))
    print(vantorel.pricing()["reducto/standard"].get("parse"), vantorel.output_formats())
    vantorel.init_logging("info")
