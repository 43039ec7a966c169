"""The synchronous calls: reading arguments, running the core, writing dicts."""

import json
import threading

import pytest

from vantorel import _core
from conftest import bytes_input, reducto_request
from fakes.server import Reply, reducto_parse_reply, script_reducto_parse

PARSE_KEYS = [
    "id", "provider", "model", "provider_job_id", "pages", "markdown", "text", "usage",
    "cost_usd", "latency_ms", "created_at", "metadata",
]


def error_of(info) -> dict:
    (payload,) = info.value.args
    assert isinstance(payload, str)
    return json.loads(payload)


# ---- Reading the arguments ----------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: _core.parse({"model": "reducto"}, data=b"%PDF"),
            "invalid request: missing field `input`",
        ),
        (lambda: _core.ocr({"input": bytes_input()}), "invalid request: missing field `model`"),
        (
            lambda: _core.submit({"model": "reducto", "input": {"kind": "carrier-pigeon"}}),
            "invalid request: ",
        ),
        (
            lambda: _core.extract({"model": "reducto", "input": bytes_input()}),
            "invalid extract request: missing field `schema`",
        ),
        (lambda: _core.retrieve({}), "invalid job: "),
        (
            lambda: _core.retrieve(
                {"provider": "reducto", "model": "reducto/standard", "job_id": "j",
                 "submitted_at": "2026-01-01T00:00:00Z"},
                {"timeout_secs": "slow"},
            ),
            "invalid retrieve options: ",
        ),
    ],
)
def test_unreadable_arguments_raise_value_error_before_any_request(fake, call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value).startswith(message)
    assert fake.requests == []


def test_unknown_model_is_a_core_error_not_a_value_error(fake):
    with pytest.raises(_core.CoreError) as info:
        _core.parse(reducto_request(fake, model="nosuch/model"))
    assert error_of(info)["kind"] == "unsupported_model"
    assert fake.requests == []


# ---- Results and failures through the fake service ----------------------------------


def test_parse_result_shape(fake, needs_reducto):
    script_reducto_parse(fake, reducto_parse_reply(pages=2, blocks=2, job_id="job-7"))
    result = _core.parse(reducto_request(fake, metadata={"b": 1, "a": [True, None]}))
    assert list(result) == PARSE_KEYS
    assert result["model"] == "reducto/standard" and result["provider"] == "reducto"
    assert result["provider_job_id"] == "job-7"
    assert list(result["metadata"]) == ["a", "b", "reducto_duration_s"]
    assert result["metadata"]["a"] == [True, None]
    assert result["usage"] == {"pages": 2, "credits": 2.0}
    page = result["pages"][1]
    assert list(page) == ["page_number", "markdown", "text", "blocks"]  # no size given
    assert page["page_number"] == 2
    block = page["blocks"][0]
    assert list(block) == ["type", "content", "bbox", "confidence", "page_number"]
    assert block["type"] == "title" and block["confidence"] == 0.9
    assert list(block["bbox"]) == ["x0", "y0", "x1", "y1"]
    assert fake.paths() == ["POST /upload", "POST /parse"]


def test_include_raw_keeps_the_reply(fake, needs_reducto):
    script_reducto_parse(fake)
    result = _core.parse(reducto_request(fake, include_raw=True))
    assert list(result)[-1] == "raw"
    assert result["raw"]["job_id"] == "job-1"


def test_data_replaces_the_input_and_keeps_its_file_name(fake, needs_reducto):
    script_reducto_parse(fake)
    request = reducto_request(fake, input={"kind": "path", "path": "/no/such/dir/report.pdf"})
    _core.parse(request, data=b"%PDF-1.4 given bytes")
    upload = fake.requests[0].body
    assert b'filename="report.pdf"' in upload
    assert b"%PDF-1.4 given bytes" in upload


def test_ocr_result_shape(fake, needs_reducto):
    script_reducto_parse(fake)
    result = _core.ocr(reducto_request(fake))
    assert list(result) == [
        "id", "provider", "model", "provider_job_id", "pages", "text", "usage", "cost_usd",
        "latency_ms", "created_at", "metadata",
    ]
    assert list(result["pages"][0]) == ["page_number", "text", "lines", "words"]


def test_extract_result_shape(fake, needs_reducto):
    fake.route("POST", "/upload", Reply(body={"file_id": "file-1"}))
    fake.route(
        "POST",
        "/extract",
        Reply(body={
            "job_id": "ex-1",
            "usage": {"num_pages": 1},
            "result": [{"total": {"value": 5, "citations": [{"content": "5", "confidence": "high"}]}}],
        }),
    )
    request = reducto_request(fake, schema={"type": "object"}, citations=True)
    result = _core.extract(request)
    assert list(result) == [
        "id", "provider", "model", "provider_job_id", "data", "fields", "usage", "cost_usd",
        "latency_ms", "created_at",
    ]
    assert result["model"] == "reducto/extract"
    assert result["data"] == {"total": 5}
    assert result["fields"] == {
        "/total": {"confidence": 0.9, "citations": [{"page_number": 1, "text": "5"}]}
    }
    assert fake.requests[1].json()["instructions"]["schema"] == {"type": "object"}


def test_submit_and_retrieve(fake, needs_reducto):
    fake.route("POST", "/upload", Reply(body={"file_id": "file-1"}))
    fake.route("POST", "/parse_async", Reply(body={"job_id": "job-9"}))
    job = _core.submit(reducto_request(fake, metadata={"k": "v"}))
    assert list(job)[:6] == ["provider", "model", "job_id", "submitted_at", "output", "include_raw"]
    assert job["provider"] == "reducto" and job["job_id"] == "job-9"
    assert job["model"] == "reducto/standard"
    assert job["metadata"] == {"k": "v"}

    options = {"api_key": "test-key", "base_url": fake.url, "max_retries": 0}
    fake.route(
        "GET",
        "/job/job-9",
        Reply(body={"status": "Pending"}),
        Reply(body={"status": "Completed", "result": reducto_parse_reply(job_id="job-9")}),
        Reply(body={"status": "Failed", "reason": "boom"}),
    )
    assert _core.retrieve(job, options) == {"status": "pending"}
    done = _core.retrieve(job, options)
    assert list(done) == ["status", "result"] and done["status"] == "succeeded"
    assert done["result"]["provider_job_id"] == "job-9"
    assert done["result"]["metadata"]["k"] == "v"
    with pytest.raises(_core.CoreError) as info:
        _core.retrieve(job, options)
    error = error_of(info)
    assert error["provider"] == "reducto" and error["job_id"] == "job-9"
    assert "boom" in error["message"]


def test_retrieve_defaults_for_options(fake, needs_reducto, monkeypatch):
    monkeypatch.setenv("REDUCTO_API_KEY", "env-key")
    monkeypatch.setenv("REDUCTO_BASE_URL", fake.url)
    fake.route("GET", "/job/j1", Reply(body={"status": "Pending"}))
    job = {"provider": "reducto", "model": "reducto/standard", "job_id": "j1",
           "submitted_at": "2026-01-01T00:00:00Z"}
    for options in ((), (None,), ({},)):
        assert _core.retrieve(job, *options) == {"status": "pending"}
    assert [r.headers["authorization"] for r in fake.requests] == ["Bearer env-key"] * 3


def test_core_error_payload_is_the_error_json(fake, needs_reducto):
    fake.route("POST", "/upload", Reply(401, {"message": "bad key"}))
    with pytest.raises(_core.CoreError) as info:
        _core.parse(reducto_request(fake))
    (payload,) = info.value.args
    assert payload == (
        '{"kind":"authentication","message":"bad key","provider":"reducto",'
        '"status_code":401,"job_id":null,"retryable":false}'
    )


# ---- The interpreter lock ------------------------------------------------------------


def test_a_waiting_call_lets_other_threads_run(fake, needs_reducto):
    # The fake runs on Python threads of this process: a call that kept the
    # lock could not even be answered.
    script_reducto_parse(fake, delay=0.5)
    done = threading.Event()
    outcome = {}

    def run():
        try:
            outcome["result"] = _core.parse(reducto_request(fake))
        finally:
            done.set()

    thread = threading.Thread(target=run)
    thread.start()
    ticks = 0
    while not done.is_set():
        ticks += 1
    thread.join()
    assert outcome["result"]["provider_job_id"] == "job-1"
    assert ticks > 1000


def test_calls_from_two_threads_run_in_parallel(fake, needs_reducto):
    release = threading.Event()

    def slow_parse(request):
        release.wait(10)
        return Reply(body=reducto_parse_reply())

    fake.route("POST", "/upload", Reply(body={"file_id": "file-1"}))
    fake.route("POST", "/parse", slow_parse)
    results = []
    threads = [
        threading.Thread(target=lambda: results.append(_core.parse(reducto_request(fake))))
        for _ in range(2)
    ]
    for t in threads:
        t.start()
    # Both parse requests are in the fake before either is answered.
    assert fake.wait_for(4)
    release.set()
    for t in threads:
        t.join()
    assert len(results) == 2
