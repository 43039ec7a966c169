"""The Router class: construction, the answers it gives at once, routed calls
with fallback and statistics, and whose credentials each attempt carries."""

import asyncio
import gc
import inspect
import itertools
import json
import math
import threading
import weakref
from collections import Counter, deque

import pytest

from vantorel import _core
from conftest import bytes_input, reducto_request, run_python
from fakes.server import FakeServer, Reply, reducto_parse_reply

Router = _core.Router

KINDS = [
    "authentication", "rate_limit", "bad_request", "provider", "timeout", "unsupported_model",
    "input", "network",
]
DEFAULT_FALLBACK = {"provider", "rate_limit", "timeout", "network"}
ZERO = {"successes": 0, "failures": 0, "total_latency_ms": 0, "total_cost_usd": 0.0, "total_pages": 0}
A, B, C = "reducto/standard", "reducto/r-1", "reducto/agentic"


def error_of(info) -> dict:
    (payload,) = info.value.args
    return json.loads(payload)


def stats_of(**counts) -> dict:
    return {**ZERO, **counts}


def script_reducto(fake, *parse_replies):
    fake.route("POST", "/upload", Reply(body={"file_id": "file-1"}))
    fake.route("POST", "/parse", *(parse_replies or (Reply(body=reducto_parse_reply()),)))


def parse_count(server) -> int:
    return sum(1 for p in server.paths() if p.startswith("POST /parse"))


OK = Reply(body=reducto_parse_reply(pages=2))


# ---- Construction --------------------------------------------------------------------


class BrokenAtOne:
    """A sequence whose length query fails (ignored) and whose second item raises."""

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        if i == 0:
            return "reducto"
        raise KeyError("boom")


@pytest.mark.parametrize(
    "args, kwargs, error, text, param",
    [
        (("reducto",), {}, TypeError, "a str cannot be taken as a list of texts", "models"),
        ((b"ab",), {}, TypeError, "'int' object is not an instance of 'str'", "models"),
        (({"reducto": 1},), {}, TypeError, "'dict' object is not an instance of 'Sequence'", "models"),
        (({"reducto"},), {}, TypeError, "'set' object is not an instance of 'Sequence'", "models"),
        ((iter(["reducto"]),), {}, TypeError, "object is not an instance of 'Sequence'", "models"),
        ((["reducto", 3],), {}, TypeError, "'int' object is not an instance of 'str'", "models"),
        ((["\ud800"],), {}, UnicodeEncodeError, "surrogates not allowed", "models"),
        ((BrokenAtOne(),), {}, KeyError, "boom", "models"),
        ((["reducto"],), {"mode": None}, TypeError, "'None' is not an instance of 'str'", "mode"),
        ((["reducto"], 1), {}, TypeError, "'int' object is not an instance of 'str'", "mode"),
        ((["reducto"],), {"strategy": None}, TypeError, "'None' is not an instance of 'str'",
         "strategy"),
        ((["reducto"],), {"fallback_on": "timeout"}, TypeError,
         "a str cannot be taken as a list of texts", "fallback_on"),
        ((["reducto"],), {"fallback_on": [None]}, TypeError, "'None' is not an instance of 'str'",
         "fallback_on"),
    ],
)
def test_argument_types_are_checked_and_noted(args, kwargs, error, text, param):
    with pytest.raises(error) as info:
        Router(*args, **kwargs)
    assert text in str(info.value)
    assert type(info.value) is error
    assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: Router(), "Router.__new__() missing 1 required positional argument: 'models'"),
        (lambda: Router(["reducto"], "parse", "ordered", None, 1),
         "Router.__new__() takes from 1 to 4 positional arguments but 5 were given"),
        (lambda: Router(["reducto"], colour=1),
         "Router.__new__() got an unexpected keyword argument 'colour'"),
        (lambda: Router(["reducto"], models=["reducto"]),
         "Router.__new__() got multiple values for argument 'models'"),
    ],
)
def test_binding_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_accepted_model_sequences():
    assert Router(("reducto",)).models() == [A]
    assert Router(["reducto", "reducto/r-1"]).models() == [A, B]
    assert Router(deque(["reducto/r-1", "reducto"])).models() == [B, A]

    # A failing length query only loses the capacity hint.
    class One(BrokenAtOne):
        def __getitem__(self, i):
            if i == 0:
                return "reducto/r-1"
            raise IndexError(i)

    assert Router(One()).models() == [B]


@pytest.mark.parametrize(
    "kwargs, models, kind, message",
    [
        ({"strategy": " ordered"}, ["reducto"], "input", "unknown router strategy ' ordered'"),
        ({"strategy": "Round Robin!"}, ["reducto"], "input", "unknown router strategy 'round robin!'"),
        ({"mode": "bogus"}, ["reducto"], "input", "unknown mode 'bogus' (parse | ocr | extract)"),
        ({}, [], "input", "router needs at least one model"),
        # The strategy is checked before the mode.
        ({"strategy": "x", "mode": "y"}, ["reducto"], "input", "unknown router strategy 'x'"),
        # The mode before the fallback names.
        ({"mode": "y", "fallback_on": ["nope"]}, ["reducto"], "input",
         "unknown mode 'y' (parse | ocr | extract)"),
    ],
)
def test_construction_core_errors(kwargs, models, kind, message):
    with pytest.raises(_core.CoreError) as info:
        Router(models, **kwargs)
    error = error_of(info)
    assert (error["kind"], error["message"]) == (kind, message)
    assert error["retryable"] is False


def test_unresolvable_model_gives_the_first_resolution_error():
    with pytest.raises(_core.CoreError) as first:
        _core.resolve_model("nosuch", "parse")
    with pytest.raises(_core.CoreError) as info:
        Router(["reducto", "nosuch", "alsonot"])
    assert error_of(info) == error_of(first)
    # A model that does not serve the router's mode.
    with pytest.raises(_core.CoreError) as info:
        Router(["reducto/standard"], mode="extract")
    assert error_of(info)["kind"] == "unsupported_model"


def test_fallback_names_must_be_exact():
    names = ", ".join(f"`{k}`" for k in KINDS)
    with pytest.raises(ValueError) as info:
        Router(["reducto"], fallback_on=["provider", "Timeout", "also bad"])
    assert str(info.value) == f"invalid fallback_on: unknown variant `Timeout`, expected one of {names}"
    # Checked before the model list.
    with pytest.raises(ValueError, match="unknown variant ` timeout`"):
        Router([], fallback_on=[" timeout"])
    # Every name, repeats and an empty list are accepted.
    Router(["reducto"], fallback_on=KINDS + KINDS)
    Router(["reducto"], fallback_on=())


# ---- The class and its quick answers ------------------------------------------------------


def test_class_shape():
    assert _core.__all__[:3] == ["__version__", "CoreError", "Router"]
    assert Router.__module__ == "vantorel._core"
    assert Router.__qualname__ == "Router"
    assert Router.__doc__ == (
        "Multi-model router with fallbacks. All models must support the router's mode."
    )
    assert Router.__text_signature__ == (
        '(models, mode="parse", strategy="ordered", fallback_on=None)'
    )
    assert list(inspect.signature(Router).parameters) == ["models", "mode", "strategy", "fallback_on"]
    for name in ["models", "mode", "plan", "stats"]:
        assert getattr(Router, name).__text_signature__ == "($self)"
        assert getattr(Router, name).__doc__ is None
    for name in ["parse", "aparse", "ocr", "aocr", "extract", "aextract"]:
        assert getattr(Router, name).__text_signature__ == "($self, request, data=None)"

    with pytest.raises(TypeError):
        class Sub(Router):
            pass

    router = Router(["reducto"])
    with pytest.raises(AttributeError):
        router.note = 1
    with pytest.raises(TypeError):
        weakref.ref(router)
    assert gc.is_tracked(router)
    assert gc.get_referents(router) == []
    with pytest.raises(TypeError):
        router.models(1)


def test_a_second_import_gives_the_same_class():
    code = (
        "import sys\n"
        "from vantorel import _core as first\n"
        "del sys.modules['vantorel._core']\n"
        "import importlib\n"
        "second = importlib.import_module('vantorel._core')\n"
        "assert second is not first and second.Router is first.Router\n"
        "print(second.Router(['reducto']).models())\n"
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['reducto/standard']"


def test_models_mode_and_repr():
    router = Router(["reducto/standard", "textract/layout"])
    assert repr(router) == 'Router(models=["reducto/standard", "textract/layout"], mode="parse")'
    assert Router(["reducto"]).models() == [A]
    extract = Router(["Reducto"], mode="extract")
    assert extract.models() == ["reducto/extract"]
    assert extract.mode() == "extract"
    assert repr(extract) == 'Router(models=["reducto/extract"], mode="extract")'
    assert Router(["reducto"], mode="TEXT").mode() == "ocr"
    twice = Router(["reducto", "reducto/standard"])
    assert twice.models() == [A, A]
    assert twice.plan() == [A, A]
    assert twice.stats() == {A: ZERO}


def test_new_router_stats_are_zero_in_id_order():
    router = Router(["reducto/r-1", "docling", "reducto/agentic", "reducto/r-1"])
    stats = router.stats()
    assert list(stats) == ["docling/default", C, B]
    assert all(s == ZERO and list(s) == list(ZERO) for s in stats.values())
    assert type(stats[B]["total_cost_usd"]) is float


@pytest.mark.parametrize(
    "strategy, rotates",
    [("ordered", False), ("Fallback", False), ("FALLBACK", False), ("round_robin", True),
     ("Round-Robin", True), ("ROUNDROBIN", True), ("round-Robin", True)],
)
def test_plan_rotation(strategy, rotates):
    router = Router([A, B, C], strategy=strategy)
    plans = [router.plan() for _ in range(4)]
    if rotates:
        assert plans == [[A, B, C], [B, C, A], [C, A, B], [A, B, C]]
    else:
        assert plans == [[A, B, C]] * 4


def test_routed_calls_follow_the_plan(fake, needs_reducto):
    script_reducto(fake)
    rr = Router([A, B, C], strategy="round_robin")
    assert rr.plan() == [A, B, C]
    assert rr.plan() == [B, C, A]
    assert rr.parse(reducto_request(fake))["model"] == C
    assert rr.parse(reducto_request(fake))["model"] == A
    assert rr.plan() == [B, C, A]

    ordered = Router([A, B, C])
    ordered.plan()
    assert ordered.parse(reducto_request(fake, model="ignored/by-the-router"))["model"] == A
    assert ordered.plan() == [A, B, C]


# ---- Arguments of the routed calls -----------------------------------------------------------


@pytest.mark.parametrize("method", ["parse", "aparse", "ocr", "aocr", "extract", "aextract"])
def test_routed_call_arguments(fake, method):
    router = Router(["reducto"])
    call = getattr(router, method)
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == f"Router.{method}() missing 1 required positional argument: 'request'"
    with pytest.raises(TypeError) as info:
        call({}, None, 1)
    assert str(info.value) == (
        f"Router.{method}() takes from 1 to 2 positional arguments but 3 were given"
    )
    with pytest.raises(TypeError) as info:
        call([])
    assert str(info.value) == "'list' object is not an instance of 'dict'"
    assert info.value.__notes__ == ["while processing 'request'"]
    with pytest.raises(TypeError) as info:
        call(reducto_request(fake), bytearray(b"x"))
    assert str(info.value) == "'bytearray' object is not an instance of 'bytes'"
    assert info.value.__notes__ == ["while processing 'data'"]
    prefix = "invalid extract request: " if "extract" in method else "invalid request: "
    with pytest.raises(ValueError) as info:
        call({"input": bytes_input(), "schema": {}})
    assert str(info.value) == prefix + "missing field `model`"
    assert fake.requests == []


def test_data_replaces_the_input(fake, needs_reducto):
    script_reducto(fake)
    router = Router(["reducto"])
    router.parse(reducto_request(fake), None)
    router.parse(reducto_request(fake), data=b"%PDF-1.4 given bytes")
    assert b"given bytes" not in fake.requests[0].body
    assert b"%PDF-1.4 given bytes" in fake.requests[2].body


def test_awaitable_needs_a_running_loop(fake):
    script_reducto(fake)
    with pytest.raises(RuntimeError, match="no running event loop"):
        Router(["reducto"]).aparse(reducto_request(fake))


# ---- Modes --------------------------------------------------------------------------------


def test_mode_mismatch_is_refused_before_any_attempt(fake):
    router = Router([A, B], strategy="round_robin")
    assert router.plan() == [A, B]
    for method, name in [("ocr", "ocr"), ("extract", "extract")]:
        request = reducto_request(fake, schema={"type": "object"})
        with pytest.raises(_core.CoreError) as info:
            getattr(router, method)(request)
        error = error_of(info)
        assert error == {
            "kind": "input",
            "message": f"router is configured for mode 'parse', cannot serve '{name}'",
            "provider": None, "status_code": None, "job_id": None, "retryable": False,
        }

    async def awaited():
        future = router.aocr(reducto_request(fake))  # returned, not raised
        with pytest.raises(_core.CoreError) as info:
            await future
        return error_of(info)

    assert asyncio.run(awaited())["message"] == (
        "router is configured for mode 'parse', cannot serve 'ocr'"
    )
    with pytest.raises(_core.CoreError, match="configured for mode 'ocr', cannot serve 'parse'"):
        Router(["reducto"], mode="ocr").parse(reducto_request(fake))
    assert router.stats() == {A: ZERO, B: ZERO}
    assert router.plan() == [B, A]
    assert fake.requests == []


def test_ocr_and_extract_routes(fake, needs_reducto):
    script_reducto(fake)
    fake.route("POST", "/extract", Reply(body={"job_id": "ex-1", "usage": {"num_pages": 1},
                                               "result": [{"total": {"value": 5}}]}))
    ocr = Router(["reducto"], mode="ocr")
    result = ocr.ocr(reducto_request(fake))
    assert result["model"] == A and "lines" in result["pages"][0]
    extract = Router(["reducto"], mode="extraction")
    result = extract.extract(reducto_request(fake, schema={"type": "object"}))
    assert result["model"] == "reducto/extract" and "total" in result["data"]

    async def main():
        return await asyncio.gather(
            ocr.aocr(reducto_request(fake)),
            extract.aextract(reducto_request(fake, schema={"type": "object"})),
        )

    text, data = asyncio.run(main())
    assert text["text"] and "total" in data["data"]
    assert ocr.stats()[A]["successes"] == 2
    assert extract.stats()["reducto/extract"]["successes"] == 2


# ---- Fallback ---------------------------------------------------------------------------------

HTTP_FAILURES = {
    "authentication": Reply(401, {"message": "bad key"}),
    "rate_limit": Reply(429, {"message": "slow down"}),
    "bad_request": Reply(400, {"message": "bad input"}),
    "provider": Reply(500, {"message": "boom"}),
    "timeout": Reply(body=reducto_parse_reply(), delay=3.0),
    "network": Reply(drop=True),
}


def fail_all_but_r1(failure):
    # Chosen by the request, not by arrival: the HTTP client may resend a
    # request whose reused connection was dropped.
    def reply(request):
        return OK if request.json()["settings"].get("model") == "r-1" else failure

    return reply


@pytest.mark.parametrize("kind", list(HTTP_FAILURES))
def test_fallback_happens_exactly_on_the_listed_kinds(fake, needs_reducto, kind):
    others = [k for k in KINDS if k != kind]
    for fallback_on in ([kind], others, None):
        falls_back = kind in (fallback_on if fallback_on is not None else DEFAULT_FALLBACK)
        script_reducto(fake, fail_all_but_r1(HTTP_FAILURES[kind]))
        router = Router([A, B], fallback_on=fallback_on)
        request = reducto_request(fake, timeout_secs=1.0)
        if falls_back:
            result = router.parse(request)
            assert result["model"] == B
            assert result["metadata"]["vantorel_fallback_index"] == 1
            assert result["metadata"]["vantorel_fallback_from_error"].startswith(f"{kind}_error [reducto]: ")
            stats = router.stats()
            assert stats[A] == stats_of(failures=1)
            assert (stats[B]["successes"], stats[B]["failures"]) == (1, 0)
        else:
            with pytest.raises(_core.CoreError) as info:
                router.parse(request)
            assert error_of(info)["kind"] == kind
            assert router.stats() == {A: stats_of(failures=1), B: ZERO}


def test_fallback_on_input_errors(fake):
    missing = {"kind": "path", "path": "/nonexistent/vantorel-router-test.pdf"}
    for fallback_on, tried in ([["input"], 2], [[k for k in KINDS if k != "input"], 1], [None, 1]):
        router = Router([A, B], fallback_on=fallback_on)
        with pytest.raises(_core.CoreError) as info:
            router.parse(reducto_request(fake, input=missing))
        assert error_of(info)["kind"] == "input"
        attempts = sum(s["failures"] for s in router.stats().values())
        assert attempts == tried
    assert fake.requests == []


def test_fallback_on_unsupported_model(fake, needs_reducto, monkeypatch):
    # Azure's custom model answers unsupported_model at run time, before it
    # sends anything, when no model id is given in provider_options.
    provider = "azure/custom"
    script_reducto(fake)
    # The request's credentials belong to the first model's provider, so the
    # Reducto attempt finds its service through the environment.
    monkeypatch.setenv("REDUCTO_BASE_URL", fake.url)
    monkeypatch.setenv("REDUCTO_API_KEY", "env-key")
    for fallback_on, falls_back in ([["unsupported_model"], True], [[k for k in KINDS if k != "unsupported_model"], False], [None, False]):
        fake.requests.clear()
        router = Router([provider, "reducto"], fallback_on=fallback_on)
        first = router.models()[0]
        assert first == provider
        if falls_back:
            result = router.parse(reducto_request(fake))
            assert result["model"] == A
            assert result["metadata"]["vantorel_fallback_index"] == 1
            assert result["metadata"]["vantorel_fallback_from_error"].startswith(
                "unsupported_model_error [azure]: azure/custom needs the model id")
            assert fake.paths() == ["POST /upload", "POST /parse"]
            assert all(r.headers.get("authorization") == "Bearer env-key" for r in fake.requests)
        else:
            with pytest.raises(_core.CoreError) as info:
                router.parse(reducto_request(fake))
            assert error_of(info)["kind"] == "unsupported_model"
            assert error_of(info)["provider"] == "azure"
            assert router.stats()[A] == ZERO
            assert fake.requests == []
        assert router.stats()[first] == stats_of(failures=1)


def test_fallback_notes_name_the_last_failure(fake, needs_reducto):
    script_reducto(
        fake,
        Reply(500, {"message": "first down"}),
        Reply(429, {"message": "second busy"}),
        OK,
    )
    router = Router([A, B, C])
    result = router.parse(reducto_request(fake, metadata={"vantorel_fallback_index": "mine", "own": 1}))
    assert result["model"] == C
    assert result["metadata"]["vantorel_fallback_index"] == 2
    assert result["metadata"]["vantorel_fallback_from_error"] == (
        "rate_limit_error [reducto]: second busy (HTTP 429)"
    )
    assert result["metadata"]["own"] == 1
    stats = router.stats()
    assert (stats[A]["failures"], stats[B]["failures"], stats[C]["successes"]) == (1, 1, 1)
    assert stats[C]["total_pages"] == 2
    assert stats[C]["total_latency_ms"] == result["latency_ms"]
    assert math.isclose(stats[C]["total_cost_usd"], result.get("cost_usd", 0.0))

    # A first-model success writes no notes and keeps the caller's keys.
    script_reducto(fake)
    result = router.parse(reducto_request(fake, metadata={"vantorel_fallback_index": "mine"}))
    assert result["metadata"]["vantorel_fallback_index"] == "mine"
    assert "vantorel_fallback_from_error" not in result["metadata"]


def test_runs_end_with_the_error_that_stopped_them(fake, needs_reducto):
    # The plan's last model fails with a listed kind: nothing is left to try.
    script_reducto(fake, Reply(500, {"message": "first"}), Reply(500, {"message": "second"}))
    router = Router([A, B])
    with pytest.raises(_core.CoreError) as info:
        router.parse(reducto_request(fake))
    assert error_of(info)["message"] == "second"
    assert router.stats() == {A: stats_of(failures=1), B: stats_of(failures=1)}

    # No fallback kinds: the first failure ends the run.
    script_reducto(fake, Reply(500, {"message": "only"}), OK)
    router = Router([A, B], fallback_on=[])
    with pytest.raises(_core.CoreError, match="only"):
        router.parse(reducto_request(fake))
    assert parse_count(fake) == 3

    # A repeated model is tried again, both outcomes on its one entry.
    script_reducto(fake, Reply(503, {"message": "again"}), OK)
    router = Router(["reducto", "reducto"])
    assert router.parse(reducto_request(fake))["metadata"]["vantorel_fallback_index"] == 1
    assert router.stats() == {A: {**router.stats()[A], "successes": 1, "failures": 1}}


# ---- Concurrency and statistics --------------------------------------------------------------


def flaky_parse(every: int):
    """Fails every `every`-th parse request with HTTP 500; counts what it sent."""
    served = itertools.count()
    failed = []

    def reply(_request):
        n = next(served)
        if n % every == 0:
            failed.append(n)
            return Reply(500, {"message": f"flaky {n}"})
        return Reply(body=reducto_parse_reply(pages=2))

    return reply, failed


def check_totals(router, fake, results, failed):
    stats = router.stats()
    assert sum(s["successes"] for s in stats.values()) == len(results)
    assert sum(s["failures"] for s in stats.values()) == len(failed)
    assert sum(s["successes"] + s["failures"] for s in stats.values()) == parse_count(fake)
    assert sum(s["total_pages"] for s in stats.values()) == 2 * len(results)
    for model in (A, B):
        mine = [r for r in results if r["model"] == model]
        assert stats[model]["successes"] == len(mine)
        assert stats[model]["total_latency_ms"] == sum(r["latency_ms"] for r in mine)
        assert math.isclose(stats[model]["total_cost_usd"], sum(r.get("cost_usd", 0.0) for r in mine))


def test_stats_add_up_under_calls_from_many_threads(fake, needs_reducto):
    reply, failed = flaky_parse(every=3)
    fake.route("POST", "/upload", Reply(body={"file_id": "file-1"}))
    fake.route("POST", "/parse", reply)
    router = Router([A, B], strategy="round_robin")
    results, errors = [], []
    lock = threading.Lock()

    def work():
        for _ in range(6):
            try:
                r = router.parse(reducto_request(fake))
                with lock:
                    results.append(r)
            except _core.CoreError as e:
                with lock:
                    errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert len(results) + len(errors) == 48
    assert all(json.loads(e.args[0])["kind"] == "provider" for e in errors)
    check_totals(router, fake, results, failed)


def test_stats_add_up_under_many_awaitables(fake, needs_reducto):
    reply, failed = flaky_parse(every=4)
    fake.route("POST", "/upload", Reply(body={"file_id": "file-1"}))
    fake.route("POST", "/parse", reply)
    router = Router([A, B], strategy="round_robin")

    async def main():
        futures = [router.aparse(reducto_request(fake)) for _ in range(60)]
        return await asyncio.gather(*futures, return_exceptions=True)

    outcomes = asyncio.run(main())
    results = [o for o in outcomes if isinstance(o, dict)]
    assert all(isinstance(o, _core.CoreError) for o in outcomes if not isinstance(o, dict))
    check_totals(router, fake, results, failed)
    # Each task moved the rotation once.
    assert router.plan() == [A, B]
    assert router.plan() == [B, A]


def test_calls_from_threads_run_side_by_side(fake, needs_reducto):
    count = 6
    barrier = threading.Barrier(count, timeout=20)

    def parse(_request):
        barrier.wait()  # answers only once every call is in flight
        return Reply(body=reducto_parse_reply())

    fake.route("POST", "/upload", Reply(body={"file_id": "file-1"}))
    fake.route("POST", "/parse", parse)
    router = Router([A, B], strategy="round_robin")
    results = []
    threads = [threading.Thread(target=lambda: results.append(router.parse(reducto_request(fake))))
               for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert len(results) == count
    # Each call took its own start of the rotation.
    assert Counter(r["model"] for r in results) == {A: 3, B: 3}


def test_quick_answers_while_a_call_waits(fake, needs_reducto):
    # The parse is answered once the router has answered, however long a
    # loaded machine takes over that (the budget only guards a hang).
    asked = threading.Event()

    def held(_request):
        asked.wait(60)
        return Reply(body=reducto_parse_reply())

    script_reducto(fake, held)
    router = Router([A, B], strategy="round_robin")
    worker = threading.Thread(target=lambda: router.parse(reducto_request(fake, timeout_secs=90.0)))
    worker.start()
    try:
        assert fake.wait_for(2)
        assert router.stats() == {A: ZERO, B: ZERO}
        assert router.plan() == [B, A]
        assert router.models() == [A, B] and repr(router).startswith("Router(")
        assert worker.is_alive()
    finally:
        asked.set()
    worker.join(30)
    assert router.stats()[A]["successes"] == 1


def test_a_task_outlives_its_router(fake, needs_reducto):
    script_reducto(fake, Reply(body=reducto_parse_reply(), delay=0.5))

    async def main():
        router = Router(["reducto"])
        future = router.aparse(reducto_request(fake))
        del router
        gc.collect()
        return await future

    assert asyncio.run(main())["model"] == A


# ---- Credentials ------------------------------------------------------------------------------

DOCLING_DOCUMENT = {
    "pages": {"1": {"page_no": 1, "size": {"width": 100, "height": 200}}},
    "furniture": {"children": []},
    "body": {"children": [{"$ref": "#/texts/0"}]},
    "texts": [{"label": "text", "text": "Hello from docling", "prov": [{"page_no": 1}]}],
}


def script_docling(server, submit=None):
    server.route("POST", "/v1/convert/source/async", submit or Reply(body={"task_id": "t-1"}))
    server.route("GET", "/v1/status/poll/t-1", Reply(body={"task_status": "success"}))
    server.route("GET", "/v1/result/t-1",
                 Reply(body={"status": "success", "document": {"json_content": DOCLING_DOCUMENT}}))


@pytest.fixture
def docling(monkeypatch):
    with FakeServer() as server:
        monkeypatch.setenv("DOCLING_BASE_URL", server.url)
        monkeypatch.delenv("DOCLING_API_KEY", raising=False)
        yield server


def test_request_credentials_stay_with_the_first_models_provider(fake, docling, needs_reducto,
                                                                 monkeypatch):
    script_reducto(fake, Reply(500, {"message": "reducto down"}))
    script_docling(docling)
    router = Router(["reducto", "docling"])
    request = reducto_request(fake, api_key="request-key")
    result = router.parse(request)
    assert result["model"] == "docling/default"
    assert "Hello from docling" in result["markdown"]
    assert all(r.headers.get("authorization") == "Bearer request-key" for r in fake.requests)
    assert all(not p.startswith("POST /v1") for p in fake.paths())
    assert docling.requests and all("x-api-key" not in r.headers for r in docling.requests)

    # Docling's own key comes from its environment, never from the request.
    monkeypatch.setenv("DOCLING_API_KEY", "docling-env-key")
    docling.requests.clear()
    router.parse(request)
    assert {r.headers.get("x-api-key") for r in docling.requests} == {"docling-env-key"}

    # The rule follows the construction order, not the plan: a round-robin
    # plan that starts at docling still keeps the request's key from it.
    docling.requests.clear()
    fake.requests.clear()
    rr = Router(["reducto", "docling"], strategy="round_robin")
    rr.plan()
    assert rr.parse(request)["model"] == "docling/default"
    assert fake.requests == []
    assert {r.headers.get("x-api-key") for r in docling.requests} == {"docling-env-key"}


def test_a_later_provider_gets_no_request_credentials(fake, docling, monkeypatch):
    monkeypatch.delenv("REDUCTO_API_KEY", raising=False)
    monkeypatch.delenv("REDUCTO_BASE_URL", raising=False)
    script_docling(docling, Reply(500, {"message": "docling down"}))
    router = Router(["docling", "reducto"])
    request = reducto_request(fake, api_key="request-key", base_url=docling.url)
    with pytest.raises(_core.CoreError) as info:
        router.parse(request)
    error = error_of(info)
    assert error["kind"] == "authentication"
    assert error["message"] == "no API key for reducto: set REDUCTO_API_KEY or pass api_key"
    assert {r.headers.get("x-api-key") for r in docling.requests} == {"request-key"}
    assert all(p.startswith("POST /v1/convert") for p in docling.paths())
    assert fake.requests == []
