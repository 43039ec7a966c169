"""Per-call cost with many credentials in flight: N concurrent aparse calls,
each with a key of its own, all started at once against a local stand-in of
the Reducto service (upload, then parse). Every call registers its key
while the others are still running, so a cost that grows with the calls in
flight shows as a per-call time that grows with N. Run on success (the
parse answers) and on error (the parse answers 401 and echoes the
Authorization header, so every message is redacted against every live key).

    python bench/python_keys_bench.py [build-dir] [--rounds N]
"""

import asyncio
import base64
import json
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from python_aparse_bench import DOCUMENT, Service, serve, services  # noqa: E402

CALLS = (400, 2000, 4000)
ROUNDS, SERVERS = 3, 2


class EchoingService(Service):
    """The stand-in, but a parse whose key holds "bad" is refused with a body
    that quotes the request's Authorization header."""

    def reply(self, path: str, headers: dict) -> tuple[bytes, bytes]:
        auth = headers.get("authorization", "")
        if path.endswith("/parse") and "bad" in auth:
            return b"401 Unauthorized", json.dumps({"detail": f"invalid credentials: {auth}"}).encode()
        return super().reply(path, headers)


async def one_round(core, base_url: str, calls: int, outcome: str, round_no: int) -> float:
    data = base64.b64encode(DOCUMENT).decode()

    def request(i: int) -> dict:
        key = f"sk-{outcome}-{round_no}-{i:05d}-0123456789abcdef"
        return {"input": {"kind": "bytes", "data": data, "filename": "a.pdf"},
                "model": "reducto", "api_key": key, "base_url": base_url, "max_retries": 0}

    requests = [request(i) for i in range(calls)]
    start = time.perf_counter()
    results = await asyncio.gather(*[core.aparse(r) for r in requests], return_exceptions=True)
    elapsed = time.perf_counter() - start
    if outcome == "good":
        assert all(isinstance(r, dict) and len(r["pages"]) == 3 for r in results), results[:1]
    else:
        for r in results:
            assert isinstance(r, core.CoreError), r
            assert "sk-bad" not in str(r), r
    return elapsed


def main() -> None:
    if len(sys.argv) > 2 and sys.argv[1] == "--serve":
        serve(int(sys.argv[2]), EchoingService)
        return
    global ROUNDS
    args = sys.argv[1:]
    if "--rounds" in args:
        at = args.index("--rounds")
        ROUNDS = int(args[at + 1])
        del args[at:at + 2]
    root = pathlib.Path(__file__).resolve().parent.parent
    build = pathlib.Path(args[0]) if args else root / "build"
    sys.path.insert(0, str(build / "python"))
    from vantorel import _core

    rows = []
    with services(__file__, SERVERS) as port:
        base_url = f"http://127.0.0.1:{port}"

        async def run_all():
            await one_round(_core, base_url, 200, "good", -1)  # warm-up
            for outcome in ("good", "bad"):
                for calls in CALLS:
                    walls, cpus = [], []
                    for r in range(ROUNDS):
                        cpu = time.process_time()
                        walls.append(await one_round(_core, base_url, calls, outcome, r))
                        cpus.append(time.process_time() - cpu)
                    rows.append((outcome, calls, walls, cpus))

        asyncio.run(run_all())

    print("each call its own key, all started at once; per call: median wall time of the "
          f"round / calls, and CPU of this process ({ROUNDS} rounds)")
    print(f"{'outcome':8} {'calls':>6} {'round (s)':>10} {'per call (us)':>14} "
          f"{'CPU per call (us)':>18} {'vs 400':>7}")
    base = {}
    for outcome, calls, walls, cpus in rows:
        per_call = statistics.median(walls) / calls * 1e6
        cpu = statistics.median(cpus) / calls * 1e6
        base.setdefault(outcome, per_call)
        label = "success" if outcome == "good" else "error"
        print(f"{label:8} {calls:6d} {statistics.median(walls):10.3f} {per_call:14.1f} "
              f"{cpu:18.1f} {per_call / base[outcome]:6.2f}x")


if __name__ == "__main__":
    main()
