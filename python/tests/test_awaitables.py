"""The awaitable calls: futures of the running loop, fed from the runtime."""

import asyncio
import itertools
import json
import threading
import time

import pytest

from vantorel import _core
from conftest import bytes_input, reducto_request
from fakes.server import Reply, reducto_parse_reply, script_reducto_parse


def run(coro):
    return asyncio.run(coro)


def test_bad_arguments_raise_before_the_loop_is_looked_up():
    # No running loop here: the reader's error still comes first.
    with pytest.raises(ValueError, match="invalid request: missing field `input`"):
        _core.aparse({"model": "reducto"})
    with pytest.raises(TypeError, match="'str' object is not an instance of 'dict'"):
        _core.aretrieve("job")


def test_outside_a_running_loop_raises_and_starts_nothing(fake):
    script_reducto_parse(fake)
    with pytest.raises(RuntimeError, match="no running event loop"):
        _core.aparse(reducto_request(fake))
    time.sleep(0.3)
    assert fake.requests == []


def test_core_errors_reach_the_future():
    async def main():
        future = _core.aparse({"model": "nosuch", "input": bytes_input()})
        assert isinstance(future, asyncio.Future)
        assert future.get_loop() is asyncio.get_running_loop()
        with pytest.raises(_core.CoreError) as info:
            await future
        return info

    info = run(main())
    assert json.loads(info.value.args[0])["kind"] == "unsupported_model"


def test_outcomes_are_applied_on_the_loop_thread():
    seen = []

    async def main():
        futures = [_core.aparse({"model": "nosuch", "input": bytes_input()}) for _ in range(50)]
        for f in futures:
            f.add_done_callback(lambda _: seen.append(threading.get_ident()))
        results = await asyncio.gather(*futures, return_exceptions=True)
        assert all(isinstance(r, _core.CoreError) for r in results)

    run(main())
    assert seen == [threading.get_ident()] * 50


def test_many_calls_run_at_once(fake, needs_reducto):
    count = 20
    barrier = threading.Barrier(count, timeout=20)

    def parse(request):
        # Answers only once all the calls have their parse request in flight.
        barrier.wait()
        return Reply(body=reducto_parse_reply(job_id=f"job-{request.json()['input']}"))

    ids = itertools.count()
    fake.route("POST", "/upload", lambda r: Reply(body={"file_id": f"file-{next(ids)}"}))
    fake.route("POST", "/parse", parse)

    async def main():
        requests = [
            reducto_request(fake, input=bytes_input(f"document {i}".encode()), metadata={"i": i})
            for i in range(count)
        ]
        return await asyncio.gather(*[_core.aparse(r) for r in requests])

    results = run(main())
    assert [r["metadata"]["i"] for r in results] == list(range(count))
    assert len({r["provider_job_id"] for r in results}) == count


def test_awaitable_family(fake, needs_reducto):
    script_reducto_parse(fake)
    fake.route("POST", "/parse_async", Reply(body={"job_id": "job-3"}))
    fake.route("GET", "/job/job-3", Reply(body={"status": "Pending"}))

    async def main():
        parsed = await _core.aparse(reducto_request(fake))
        text = await _core.aocr(reducto_request(fake))
        job = await _core.asubmit(reducto_request(fake))
        status = await _core.aretrieve(job, {"api_key": "k", "base_url": fake.url})
        with pytest.raises(ValueError, match="invalid extract request: missing field `schema`"):
            _core.aextract(reducto_request(fake))
        return parsed, text, job, status

    parsed, text, job, status = run(main())
    assert parsed.keys() == _core.parse(reducto_request(fake)).keys()
    assert "lines" in text["pages"][0]
    assert job["job_id"] == "job-3"
    assert status == {"status": "pending"}


def test_a_future_never_awaited_still_gets_its_result(fake, needs_reducto):
    script_reducto_parse(fake)

    async def main():
        future = _core.aparse(reducto_request(fake))
        for _ in range(200):
            if future.done():
                break
            await asyncio.sleep(0.05)
        return future

    future = run(main())
    assert future.result()["provider_job_id"] == "job-1"


def test_cancelling_stops_the_work(fake, needs_reducto, capfd):
    fake.route("POST", "/upload", Reply(body={"file_id": "file-1"}, delay=1.0))
    fake.route("POST", "/parse", Reply(body=reducto_parse_reply()))

    async def main():
        future = _core.aparse(reducto_request(fake))
        while not fake.requests:
            await asyncio.sleep(0.01)
        future.cancel()
        # Long enough for the upload's answer to arrive had the call gone on.
        await asyncio.sleep(1.5)
        return future

    future = run(main())
    assert future.cancelled()
    assert fake.paths() == ["POST /upload"]
    assert capfd.readouterr().err == ""


def test_cancelling_after_the_outcome_was_posted(capfd):
    errors = []

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda _, ctx: errors.append(ctx))
        future = _core.aparse({"model": "nosuch", "input": bytes_input()})
        # Block the loop while the outcome is posted to it, then cancel
        # before the loop gets to apply it.
        time.sleep(0.5)
        future.cancel()
        await asyncio.sleep(0.1)
        return future

    future = run(main())
    assert future.cancelled()
    assert errors == []
    assert capfd.readouterr().err == ""


def test_each_loop_gets_its_own_outcomes():
    def worker(results):
        async def main():
            return await asyncio.gather(
                *[_core.aparse({"model": "nosuch", "input": bytes_input()}) for _ in range(10)],
                return_exceptions=True,
            )

        results.extend(asyncio.run(main()))

    results = [[], []]
    threads = [threading.Thread(target=worker, args=(r,)) for r in results]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert all(len(r) == 10 and all(isinstance(e, _core.CoreError) for e in r) for r in results)


def test_the_ways_the_readme_gives_to_run_a_future(fake, needs_reducto):
    # The call is a future that has already started, not a coroutine: the
    # task APIs refuse it, and the README's alternatives each give the result.
    script_reducto_parse(fake)

    async def main():
        future = _core.aparse(reducto_request(fake))
        with pytest.raises(TypeError, match="a coroutine was expected"):
            asyncio.create_task(future)
        with pytest.raises(ExceptionGroup) as info:
            async with asyncio.TaskGroup() as group:
                group.create_task(future)
        assert info.group_contains(TypeError, match="a coroutine was expected")
        first = await future
        kept = _core.aparse(reducto_request(fake))
        assert asyncio.ensure_future(kept) is kept
        gathered = await asyncio.gather(_core.aparse(reducto_request(fake)), kept)

        async def parse_one():
            return await _core.aparse(reducto_request(fake))

        async with asyncio.TaskGroup() as group:
            tasks = [group.create_task(parse_one()) for _ in range(2)]
        return [first, *gathered, *(t.result() for t in tasks)]

    results = run(main())
    assert [r["provider_job_id"] for r in results] == ["job-1"] * 5
