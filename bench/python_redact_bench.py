"""Redaction end to end: failing calls through the module against a local
stand-in service, whose error text is redacted before it reaches Python.

- A Reducto call refused with 401 and a 2 MB body repeating the last four
  bytes of the call's key (as a plain body and as a JSON "detail"), with a
  40-byte key and with a 100 KB one: ms per call.
- An OpenAI call whose reply has status "failed" and an id that the error
  keeps as its job id: 64 MiB of "a+b%2B\\\\" (the backslashes escaped in
  the JSON, so the decoded id holds them), 4 MiB of
  "Signature=0123456789abcdef&", and, for comparison, 64 MiB of plain
  letters: wall time and the growth of the process's peak resident size.

Each case runs in a fresh process (peak RSS is that process's ru_maxrss
after the calls less before them, after a warm-up call); slow cases stop
after a few calls.

    python bench/python_redact_bench.py [build-dir] [--only SUBSTRING]
"""

import base64
import json
import os
import pathlib
import random
import resource
import statistics
import string
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from python_aparse_bench import DOCUMENT, Service, serve, services  # noqa: E402

SERVERS = 2
MAX_CALLS, MIN_CALLS = 7, 3
ENOUGH_S, TOO_LONG_S = 3.0, 10.0
BODY_BYTES = 2_000_000
MIB = 1 << 20
ESCAPES_UNIT = "a+b%2B\\\\"  # a + b % 2 B \ \  (8 characters)
SIGNATURE_UNIT = "Signature=0123456789abcdef&"


def key(n: int, seed: int) -> str:
    rng = random.Random(seed)
    return "".join(rng.choice(string.ascii_letters + string.digits) for _ in range(n))


KEYS = {"40 B": key(40, 1), "100 KB": key(100_000, 2)}


def repeated(unit: str, n: int) -> str:
    return (unit * (n // len(unit) + 1))[:n]


class RedactService(Service):
    """/fail/TAIL/plain|json/...: 401 with 2 MB of TAIL repeated, as the body
    or as its "detail". /openai/CASE/v1/responses: a failed response whose
    id is that of CASE."""

    IDS = {
        "small": lambda: "resp-1",
        "escapes64": lambda: repeated(ESCAPES_UNIT, 64 * MIB),
        "signature4": lambda: repeated(SIGNATURE_UNIT, 4 * MIB),
        "letters64": lambda: repeated("abcdefgh", 64 * MIB),
    }
    cache: dict = {}

    @classmethod
    def prepare(cls) -> None:
        """Every body built before the service listens, so no call waits for it."""
        for api_key in KEYS.values():
            for form in ("plain", "json"):
                text = repeated(api_key[-4:], BODY_BYTES)
                body = text if form == "plain" else json.dumps({"detail": text})
                cls.cache[f"/fail/{api_key[-4:]}/{form}"] = body.encode()
        for name, make in cls.IDS.items():
            cls.cache[f"/openai/{name}"] = json.dumps({
                "id": make(), "object": "response", "status": "failed",
                "error": {"code": "server_error", "message": "the model failed"},
            }).encode()

    def reply(self, path: str, headers: dict) -> tuple[bytes, bytes]:
        parts = path.split("/")
        if len(parts) > 3 and parts[1] == "fail" and "/".join(parts[:4]) in self.cache:
            return b"401 Unauthorized", self.cache["/".join(parts[:4])]
        if len(parts) > 2 and parts[1] == "openai" and "/".join(parts[:3]) in self.cache:
            return b"200 OK", self.cache["/".join(parts[:3])]
        return b"404 Not Found", b'{"detail": "no such route"}'


def request(model: str, api_key: str, base_url: str) -> dict:
    return {"input": {"kind": "bytes", "data": base64.b64encode(DOCUMENT).decode(),
                      "filename": "a.pdf"},
            "model": model, "api_key": api_key, "base_url": base_url, "max_retries": 0}


# name: (model, key, base URL path, length of the job id the error must keep; 0: any)
CASES = {
    "401 plain 2 MB, 40 B key": ("reducto", "40 B", "fail/{tail}/plain", None),
    "401 plain 2 MB, 100 KB key": ("reducto", "100 KB", "fail/{tail}/plain", None),
    "401 json 2 MB, 40 B key": ("reducto", "40 B", "fail/{tail}/json", None),
    "401 json 2 MB, 100 KB key": ("reducto", "100 KB", "fail/{tail}/json", None),
    "openai id 64 MiB a+b%2B\\\\": ("openai/gpt-5.6-luna", "40 B", "openai/escapes64", 64 * MIB),
    # Its signatures are masked, so the id kept is shorter.
    "openai id 4 MiB Signature=": ("openai/gpt-5.6-luna", "40 B", "openai/signature4", 0),
    "openai id 64 MiB letters": ("openai/gpt-5.6-luna", "40 B", "openai/letters64", 64 * MIB),
}


def run_case(core, port: int, name: str) -> dict:
    """In a fresh process: a warm-up call, then the case's calls."""
    model, label, path, id_bytes = CASES[name]
    api_key = KEYS[label]
    base = f"http://127.0.0.1:{port}/"
    try:
        core.parse(request("openai/gpt-5.6-luna", "warm-up-key-0000", base + "openai/small"))
    except core.CoreError:
        pass
    req = request(model, api_key, base + path.format(tail=api_key[-4:]))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    times, error = [], None
    while len(times) < MAX_CALLS:
        error = None
        start = time.perf_counter()
        try:
            core.parse(req)
        except core.CoreError as e:
            error = e
        times.append(time.perf_counter() - start)
        if error is None:
            raise SystemExit(f"{name}: the call did not fail")
        total = sum(times)
        if (len(times) >= MIN_CALLS and total > ENOUGH_S) or total > TOO_LONG_S:
            break
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    fields = json.loads(error.args[0])
    text = error.args[0]
    assert api_key not in text and api_key[:20] not in text, "the key shows in the error"
    job_id = fields.get("job_id") or ""
    if id_bytes is not None:
        # Whole, or cut with "…" added; what is kept is the id's start.
        assert job_id, (name, "no job id")
        kept = job_id.removesuffix("\u2026")
        assert len(kept) <= id_bytes or id_bytes == 0, (name, len(job_id))
        if id_bytes:
            unit = ESCAPES_UNIT if "escapes" in path else "abcdefgh"
            assert kept == repeated(unit, len(kept)), (name, "the id kept is not the id's start")
        assert "0123456789abcdef" not in job_id, (name, "a signature shows")
    return {"times": times, "peak_kb": peak, "kind": fields["kind"],
            "message": fields["message"][:50], "job_id_chars": len(job_id)}


def main() -> None:
    if len(sys.argv) > 2 and sys.argv[1] == "--serve":
        RedactService.prepare()
        serve(int(sys.argv[2]), RedactService)
        return
    args = sys.argv[1:]
    only = ""
    if "--only" in args:
        at = args.index("--only")
        only = args[at + 1]
        del args[at:at + 2]
    if len(args) > 2 and args[0] == "--case":
        port, build = int(args[1]), pathlib.Path(args[3])
        sys.path.insert(0, str(build / "python"))
        from vantorel import _core
        print(json.dumps(run_case(_core, port, args[2])))
        return
    root = pathlib.Path(__file__).resolve().parent.parent
    build = pathlib.Path(args[0]) if args else root / "build"

    rows = []
    with services(__file__, SERVERS) as port:
        for name in CASES:
            if only and only not in name:
                continue
            out = subprocess.run([sys.executable, __file__, "--case", str(port), name, str(build)],
                                 capture_output=True, text=True)
            if out.returncode != 0:
                rows.append((name, None, out.stderr.strip().splitlines()[-1:]))
                continue
            rows.append((name, json.loads(out.stdout.strip().splitlines()[-1]), None))

    print(f"{os.cpu_count()} processors, load average {os.getloadavg()[0]:.1f}; one fresh "
          f"process a case, at most {MAX_CALLS} calls, fewer when slow")
    print(f"{'case':30} {'median ms':>10} {'peak +MiB':>10} {'job_id chars':>12}  "
          f"{'per call (ms)':24} error")
    failed = False
    for name, r, why in rows:
        if r is None:
            failed = True
            print(f"{name:30} failed: {why}")
            continue
        per_call = " ".join(f"{t * 1e3:.0f}" for t in r["times"])
        job_id = r["job_id_chars"] if name.startswith("openai") else ""
        print(f"{name:30} {statistics.median(r['times']) * 1e3:10.1f} "
              f"{r['peak_kb'] / 1024:10.1f} {job_id:>12}  {per_call:24} "
              f"{r['kind']}: {r['message']!r}")
    ratio = {}
    for name, r, _ in rows:
        if r and name.startswith("401"):
            ratio.setdefault(name.split(",")[0], {})[name.split(", ")[1]] = \
                statistics.median(r["times"])
    for body, by_key in ratio.items():
        if len(by_key) == 2:
            print(f"{body}: 100 KB key vs 40 B key {by_key['100 KB key'] / by_key['40 B key']:.1f}x")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
