"""Interpreter shutdown while calls are in flight: no crash, no hang."""

import random

import pytest

from conftest import reducto_request, run_python
from fakes.server import Reply, reducto_parse_reply

LEAVE_LOOP_OPEN = """
import asyncio, threading, time
from vantorel import _core
request = {request!r}
for _ in range(3):
    threading.Thread(target=_core.parse, args=(request,), daemon=True).start()
async def main():
    global futures
    futures = [_core.aparse(request) for _ in range(30)]
    await asyncio.sleep(0.2)
loop = asyncio.new_event_loop()
loop.run_until_complete(main())
print("leaving", flush=True)
"""

ASYNCIO_RUN = """
import asyncio
from vantorel import _core
request = {request!r}
async def main():
    tasks = [asyncio.ensure_future(_core.aparse(request)) for _ in range(30)]
    await asyncio.sleep(0.2)
asyncio.run(main())
print("leaving", flush=True)
"""


@pytest.mark.parametrize("script", [LEAVE_LOOP_OPEN, ASYNCIO_RUN], ids=["open-loop", "asyncio-run"])
@pytest.mark.parametrize("attempt", range(3))
def test_exit_with_calls_in_flight(fake, needs_reducto, script, attempt):
    # Replies land before, while and after the child shuts down.
    rng = random.Random(attempt)
    fake.route("POST", "/upload", lambda r: Reply(body={"file_id": "f"}, delay=rng.uniform(0, 0.3)))
    fake.route("POST", "/parse", lambda r: Reply(body=reducto_parse_reply(), delay=rng.uniform(0, 0.3)))
    proc = run_python(script.format(request=reducto_request(fake)), timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "leaving\n"
    assert "Fatal Python error" not in proc.stderr
