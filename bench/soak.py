"""Fault soak: thousands of parse calls through the Python module against a
local stand-in of the Reducto service (upload, then parse) that answers at
random with dropped connections, 5xx, 429 with Retry-After, slow replies,
truncated bodies, broken gzip, invalid UTF-8, very deep JSON, gzip bombs
(a small body that inflates past the reply cap) and chunked bodies that
never end.

Checks that every call ends by its deadline (plus a small grace) with a
result or a CoreError, that nothing else is raised and the process lives,
and compares resident memory after the whole run against after its first
half, and peak memory against what the reply cap allows (every worker
holding one capped body). The cap is lowered for the run (--body-cap, through
VANTOREL_TEST_MAX_BODY_BYTES) so that many workers at once fit in memory; the
public cap is 512 MiB. The stand-in runs in a child process on 127.0.0.1 so
its threads do not compete with the client.

Then figures of one reply each, each in a fresh process: the peak memory
growth of a gzip reply stopped at the cap (--peak-cap, inflating to four
times it; at most 1.3 times the cap), and of a large gzip reply read whole
(--large-reply bytes, under the public cap). Last, a plain reply whose
Content-Length announces 1 MiB more than the public cap, as a service reply
(Reducto's parse) and as a URL input (Tesseract's download): it must fail at
its headers, so the stand-in sends none of its body (it waits a moment after
the headers, and counts what it sends once the client is still there) and
memory does not grow.

Not a test: run it by hand from the repository:

    python bench/soak.py [build-dir] [--calls 4000] [--workers 32] [--seed 1] [--body-cap 8388608]
                         [--peak-cap 268435456] [--large-reply 300000000]
    python bench/soak.py [build-dir] --announced-only     # only the last two figures

With --huge-path it measures instead what a path input costs at and past the
512 MiB cap: sparse files (no disk used) of --huge-gib GiB and of exactly the
cap, parsed with Reducto and Tesseract under short deadlines, each call in a
fresh interpreter so its peak memory is its own. A file past the cap must be
refused at once with next to no memory; one at the cap must end by its
deadline:

    python bench/soak.py [build-dir] --huge-path [--huge-gib 3]
"""

import argparse
import base64
import collections
import gzip
import json
import os
import pathlib
import random
import select
import socket
import subprocess
import sys
import threading
import time
import zlib
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TIMEOUT_SECS = 2.0
GRACE_SECS = 1.0  # timers, thread hand-off and a loaded machine
DOCUMENT = b"%PDF-1.4\n" + b"x" * 1000

FAULTS = ["ok", "ok", "ok", "drop", "5xx", "429", "slow", "truncated", "gzip",
          "utf8", "deep", "deep_array_record", "garbage", "bomb", "endless"]


def parse_reply() -> bytes:
    blocks = [{"type": "Text", "content": "Some text", "confidence": "high",
               "bbox": {"left": 0.1, "top": 0.2, "width": 0.8, "height": 0.3, "page": 1}}]
    return json.dumps({"job_id": "job-1", "duration": 0.5,
                       "usage": {"num_pages": 1, "credits": 1.0},
                       "result": {"type": "full",
                                  "chunks": [{"content": "Some text", "blocks": blocks}]}}).encode()


# ---- The stand-in service (child process) ------------------------------------

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    rng = random.Random()
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/sent":
            return self.reply(200, json.dumps({"sent": Handler.announced_sent}).encode())
        if self.path.startswith("/announced/"):
            return self.announced()
        return self.reply(404, b"{}")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        if self.path.startswith("/announced/"):
            if self.path.endswith("/upload"):
                return self.reply(200, b'{"file_id": "file-1"}')
            return self.announced()
        # Fixed replies for the one-reply figures: base URL .../ok, .../bomb or
        # .../large.
        if self.path.startswith("/ok/"):
            return self.reply(200, b'{"file_id": "file-1"}' if self.path.endswith("/upload")
                              else parse_reply())
        if self.path.startswith("/bomb/"):
            return self.reply(200, self.bomb, {"Content-Encoding": "gzip"})
        if self.path.startswith("/large/"):
            if self.path.endswith("/upload"):
                return self.reply(200, self.large, {"Content-Encoding": "gzip"})
            return self.reply(500, b'{"detail": "done"}')
        with self.lock:
            fault = self.rng.choice(FAULTS)
            retry_after = self.rng.choice(["0", "1", "3", "bogus"])
            delay = self.rng.uniform(0.0, 3.0)
        ok = b'{"file_id": "file-1"}' if self.path.endswith("/upload") else parse_reply()
        if fault == "ok":
            return self.reply(200, ok)
        if fault == "drop":
            self.close_connection = True
            return self.connection.shutdown(socket.SHUT_RDWR)
        if fault == "5xx":
            return self.reply(self.rng.choice([500, 502, 503, 504]), b'{"detail": "busy"}')
        if fault == "429":
            return self.reply(429, b'{"detail": "slow down"}', {"Retry-After": retry_after})
        if fault == "slow":
            time.sleep(delay)
            return self.reply(200, ok)
        if fault == "truncated":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(ok)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(ok[: len(ok) // 2])
            self.close_connection = True
            return
        if fault == "gzip":
            broken = gzip.compress(ok)[:-8] + b"\x00" * 8
            return self.reply(200, broken, {"Content-Encoding": "gzip"})
        if fault == "utf8":
            return self.reply(200, ok.replace(b"Some text", b"Some \xff\xfe text"))
        if fault == "deep":
            return self.reply(200, b'{"job_id": ' + b"[" * 200000 + b"]" * 200000 + b"}")
        if fault == "deep_array_record":
            return self.reply(200, b"[" * 5000 + b"]" * 5000)
        if fault == "bomb":
            return self.reply(200, self.bomb, {"Content-Encoding": "gzip"})
        if fault == "endless":
            return self.endless()
        return self.reply(200, os.urandom(self.rng.randint(1, 4096)))

    def endless(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.close_connection = True
        chunk = b"%x\r\n%s\r\n" % (65536, b" " * 65536)
        try:
            while True:  # until the client hangs up
                self.wfile.write(chunk)
        except OSError:
            pass

    announced_sent = 0

    def announced(self):
        """Announces the cap plus 1 MiB and sends that many bytes, unless the
        client hangs up after the headers; counts the body bytes it sent."""
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(self.announce))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        sent = 0
        conn = self.connection
        readable, _, _ = select.select([conn], [], [], 2.0)
        if not (readable and conn.recv(1, socket.MSG_PEEK) == b""):
            chunk = b" " * (1 << 20)
            try:
                while sent < self.announce:
                    n = min(len(chunk), self.announce - sent)
                    conn.sendall(chunk[:n])
                    sent += n
            except OSError:
                pass
        Handler.announced_sent = sent

    def reply(self, status, body, headers=None):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024

    def handle_error(self, request, client_address):
        pass  # clients that gave up are expected here


def gzip_stream(pieces) -> bytes:
    """A gzip body of the pieces, compressed as they come (never all in memory)."""
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    return b"".join([z.compress(p) for p in pieces] + [z.flush()])


def repeated(byte: bytes, size: int):
    chunk = byte * (1 << 20)
    for start in range(0, size, len(chunk)):
        yield chunk[: min(len(chunk), size - start)]


def serve(seed: int, lifetime: float, body_cap: int, large: int, announce: int = 0) -> None:
    Handler.rng.seed(seed)
    Handler.announce = announce
    # Inflates to four times the cap; about a thousandth of that on the wire.
    Handler.bomb = gzip_stream(repeated(b"\0", 4 * body_cap))
    # An upload reply of `large` bytes that is read whole.
    pad = max(0, large - 40)
    Handler.large = gzip_stream([b'{"file_id": "file-1", "pad": "', *repeated(b"a", pad), b'"}'])
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    threading.Timer(lifetime, server.shutdown).start()  # stops by itself
    server.serve_forever()


# ---- The client --------------------------------------------------------------

def status_kib(field: str = "VmRSS") -> int:
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def rss_kib() -> int:
    return status_kib("VmRSS")


def start_stand_in(seed: int, body_cap: int, large: int = 0, announce: int = 0):
    child = subprocess.Popen([sys.executable, __file__, "--serve", "--seed", str(seed),
                              "--body-cap", str(body_cap), "--large-reply", str(large),
                              "--announce", str(announce)],
                             stdout=subprocess.PIPE, text=True)
    return child, int(child.stdout.readline())


def parse_request(port: int, prefix: str = "") -> dict:
    return {"model": "reducto", "api_key": "soak-key",
            "base_url": f"http://127.0.0.1:{port}{prefix}", "timeout_secs": TIMEOUT_SECS,
            "max_retries": 2,
            "input": {"kind": "bytes", "data": base64.b64encode(DOCUMENT).decode(),
                      "filename": "soak.pdf"}}


PUBLIC_CAP = 512 << 20


def reply_peak(kind: str, body_cap: int, large: int) -> tuple[int, int]:
    """In this (fresh) process: the peak memory growth in KiB of one call whose
    upload reply is the stand-in's bomb ("bomb") or its large reply ("large"),
    or whose parse reply ("announced") or URL input download ("announced-url")
    announces more than the public cap; and the body bytes the stand-in sent."""
    if kind == "bomb":
        os.environ["VANTOREL_TEST_MAX_BODY_BYTES"] = str(body_cap)
    from vantorel import CoreError, _core
    announce = PUBLIC_CAP + (1 << 20) if kind.startswith("announced") else 0
    # The bomb is built from the cap: only its own figure needs one.
    child, port = start_stand_in(1, body_cap if kind == "bomb" else 1 << 20, large, announce)
    try:
        for _ in range(20):  # runtime, client and allocator pools first
            try:
                _core.parse(parse_request(port, "/ok"))
            except CoreError:
                pass
        request = parse_request(port, "/" + kind.removesuffix("-url"))
        request.update(timeout_secs=120.0, max_retries=0)
        if kind == "announced-url":
            request.update(model="tesseract", input={
                "kind": "url", "url": f"http://127.0.0.1:{port}/announced/scan.pdf"})
        try:
            pathlib.Path("/proc/self/clear_refs").write_text("5")  # resets VmHWM
        except OSError:
            pass
        before = max(status_kib("VmHWM"), rss_kib())
        try:
            _core.parse(request)
        except CoreError:
            pass
        grown = status_kib("VmHWM") - before
        sent = 0
        if announce:
            import urllib.request
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/sent", timeout=10) as r:
                sent = json.loads(r.read())["sent"]
        return grown, sent
    finally:
        child.terminate()
        child.wait(10)


def measure_reply_peak(build_dir: str, kind: str, body_cap: int, large: int) -> tuple[int, int]:
    env = {k: v for k, v in os.environ.items() if k != "VANTOREL_TEST_MAX_BODY_BYTES"}
    out = subprocess.run([sys.executable, __file__, build_dir, "--reply-peak", kind,
                          "--peak-cap", str(body_cap), "--large-reply", str(large)],
                         check=True, stdout=subprocess.PIPE, text=True, env=env).stdout
    grown, sent = out.split()[-2:]
    return int(grown), int(sent)


# ---- Huge path inputs -----------------------------------------------------------

HUGE_CASE = r"""
import json, pathlib, sys, time
sys.path.insert(0, sys.argv[1])
from vantorel import CoreError, _core

def hwm_kib():
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])

model, path, timeout = sys.argv[2], sys.argv[3], float(sys.argv[4])
request = {"model": model, "input": {"kind": "path", "path": path}, "timeout_secs": timeout,
           "max_retries": 2, "api_key": "soak-key", "base_url": "http://127.0.0.1:1"}
before = hwm_kib()
start = time.monotonic()
try:
    _core.parse(request)
    outcome = "result"
except CoreError as e:
    error = json.loads(e.args[0])
    outcome = error["kind"] + ": " + error["message"].replace(path, "{path}")
took = time.monotonic() - start
print(json.dumps({"took": took, "before": before, "after": hwm_kib(), "outcome": outcome}))
"""


def huge_path(build_dir: str, gib: int) -> int:
    import tempfile
    python_dir = str(pathlib.Path(build_dir, "python").resolve())
    cap = 512 << 20
    failed = False
    with tempfile.TemporaryDirectory(prefix="vantorel-huge-") as tmp:
        files = {}
        for name, size in [(f"{gib} GiB", gib << 30), ("512 MiB (the cap)", cap)]:
            path = pathlib.Path(tmp, f"{size}.pdf")
            with open(path, "wb") as f:
                f.truncate(size)  # sparse
            files[name] = (path, size)
        print(f"{'file':<18} {'model':<10} {'timeout':>7} {'took':>7} {'peak rss +':>11}  outcome")
        for name, (path, size) in files.items():
            for model in ("reducto", "tesseract"):
                for timeout in ((1.0,) if size > cap else (1.0, 0.05)):
                    proc = subprocess.run([sys.executable, "-c", HUGE_CASE, python_dir, model,
                                           str(path), str(timeout)],
                                          capture_output=True, text=True, timeout=600)
                    if proc.returncode != 0:
                        print(f"FAIL: {name} {model}: {proc.stderr.strip()[-300:]}")
                        failed = True
                        continue
                    r = json.loads(proc.stdout.strip().splitlines()[-1])
                    grown = (r["after"] - r["before"]) / 1024
                    print(f"{name:<18} {model:<10} {timeout:>6.2f}s {r['took']:>6.2f}s"
                          f" {grown:>8.1f} MiB  {r['outcome']}")
                    if size > cap and (r["took"] > 0.5 or grown > 64 or "over the limit" not in r["outcome"]):
                        print("FAIL: a path past the cap was not refused at once")
                        failed = True
                    if r["took"] > timeout + GRACE_SECS:
                        print("FAIL: the call outlived its deadline")
                        failed = True
    print("huge path: " + ("FAILED" if failed else "ok"))
    return 1 if failed else 0


def announced_figures(build_dir: str) -> bool:
    """Prints the figures of a reply announcing more than the public cap;
    true when one was read rather than refused at its headers."""
    failed = False
    for kind, what in (("announced", "service reply"), ("announced-url", "URL input")):
        grown, sent = measure_reply_peak(build_dir, kind, 0, 0)
        print(f"reply announcing {(PUBLIC_CAP + (1 << 20)) >> 20} MiB, over the"
              f" {PUBLIC_CAP >> 20} MiB cap ({what}): {sent / 1048576:.0f} MiB of its body"
              f" sent, peak +{grown / 1024:.0f} MiB")
        if sent > 0 or grown > 64 * 1024:
            print("FAIL: a reply announcing more than the cap was read, not refused at its headers")
            failed = True
    return failed


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir", nargs="?", default="build")
    ap.add_argument("--calls", type=int, default=4000)
    ap.add_argument("--workers", type=int, default=32)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--body-cap", type=int, default=8 << 20)
    ap.add_argument("--peak-cap", type=int, default=256 << 20)
    ap.add_argument("--large-reply", type=int, default=300_000_000)
    ap.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--huge-path", action="store_true")
    ap.add_argument("--huge-gib", type=int, default=3)
    ap.add_argument("--reply-peak", choices=["bomb", "large", "announced", "announced-url"],
                    help=argparse.SUPPRESS)
    ap.add_argument("--announce", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--announced-only", action="store_true",
                    help="only the figures of a reply announcing more than the cap")
    args = ap.parse_args()
    if args.huge_path:
        return huge_path(args.build_dir, args.huge_gib)
    if args.serve:
        serve(args.seed, lifetime=3600, body_cap=args.body_cap, large=args.large_reply,
              announce=args.announce)
        return 0
    sys.path.insert(0, str(pathlib.Path(args.build_dir, "python").resolve()))
    if args.reply_peak:
        cap = args.peak_cap if args.reply_peak == "bomb" else 0
        large = args.large_reply if args.reply_peak == "large" else 0
        print(*reply_peak(args.reply_peak, cap, large))
        return 0
    if args.announced_only:
        return 1 if announced_figures(args.build_dir) else 0

    # Read once, when the module's HTTP client first caps a body.
    os.environ["VANTOREL_TEST_MAX_BODY_BYTES"] = str(args.body_cap)
    from vantorel import CoreError, _core

    child, port = start_stand_in(args.seed, args.body_cap)
    try:
        request = parse_request(port)
        outcomes = collections.Counter()
        late, others = [], []
        lock = threading.Lock()

        def one(_):
            start = time.monotonic()
            try:
                _core.parse(dict(request))
                outcome = "result"
            except CoreError as e:
                kind = json.loads(str(e)).get("kind", "?") if str(e).startswith("{") else "?"
                outcome = f"CoreError:{kind}"
            except BaseException as e:  # anything else is a finding
                outcome = "other"
                with lock:
                    others.append(repr(e))
            took = time.monotonic() - start
            with lock:
                outcomes[outcome] += 1
                if took > TIMEOUT_SECS + GRACE_SECS:
                    late.append(took)
            return took

        def run(n):
            with ThreadPoolExecutor(args.workers) as pool:
                return list(pool.map(one, range(n)))

        # A short warm-up so allocator pools and the module's own caches exist
        # before the first figure.
        run(min(200, args.calls // 10))
        rss_start = rss_kib()
        peak_start = status_kib("VmHWM")
        t0 = time.monotonic()
        times = run(args.calls // 2)
        rss_half = rss_kib()
        times += run(args.calls - args.calls // 2)
        rss_full = rss_kib()
        peak = status_kib("VmHWM")
        wall = time.monotonic() - t0
    finally:
        child.terminate()
        child.wait(10)

    times.sort()
    print(f"calls: {len(times)} in {wall:.1f} s with {args.workers} threads")
    print("outcomes: " + ", ".join(f"{k} {v}" for k, v in sorted(outcomes.items())))
    print(f"duration: median {times[len(times) // 2]:.2f} s, p99 {times[int(len(times) * 0.99)]:.2f} s,"
          f" max {times[-1]:.2f} s (deadline {TIMEOUT_SECS} s + {GRACE_SECS} s grace)")
    print(f"rss: after warm-up {rss_start / 1024:.1f} MiB, after half {rss_half / 1024:.1f} MiB,"
          f" after all {rss_full / 1024:.1f} MiB (second half {(rss_full - rss_half) / 1024:+.1f} MiB)")
    # Each worker holds at most one capped body, and a growing buffer may
    # briefly hold its old copy too (at most half the cap).
    peak_bound = max(rss_start, peak_start) + args.workers * 2 * args.body_cap // 1024 + 64 * 1024
    print(f"peak rss: {peak / 1024:.1f} MiB (bound {peak_bound / 1024:.1f} MiB with a"
          f" {args.body_cap / 1048576:.0f} MiB reply cap)")
    failed = False
    if peak > peak_bound:
        print("FAIL: peak memory passed what the reply cap allows")
        failed = True
    if late:
        print(f"FAIL: {len(late)} calls past the deadline, slowest {max(late):.2f} s")
        failed = True
    if others:
        print(f"FAIL: {len(others)} calls raised something other than CoreError: {others[:3]}")
        failed = True
    # Flat: the second half may not add more than a few MiB (allocator noise).
    if rss_full - rss_half > max(8 * 1024, (rss_half - rss_start) // 2):
        print("FAIL: resident memory grew over the second half")
        failed = True

    # One reply each, in a fresh process: stopped at the cap, and read whole.
    capped, _ = measure_reply_peak(args.build_dir, "bomb", args.peak_cap, 0)
    whole, _ = measure_reply_peak(args.build_dir, "large", args.peak_cap, args.large_reply)
    ratio = capped * 1024 / args.peak_cap
    print(f"reply stopped at the cap: peak +{capped / 1024:.0f} MiB with a"
          f" {args.peak_cap / 1048576:.0f} MiB cap ({ratio:.2f} x the cap, bound 1.30 x)")
    print(f"reply read whole: peak +{whole / 1024:.0f} MiB for a {args.large_reply / 1e6:.0f} MB"
          f" gzip reply ({whole * 1024 / args.large_reply:.2f} x its size)")
    if ratio > 1.3:
        print("FAIL: a reply stopped at the cap cost more than 1.3 times the cap")
        failed = True
    failed = announced_figures(args.build_dir) or failed
    print("soak: " + ("FAILED" if failed else "ok"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
