"""Awaitable throughput: 200 and 2,000 concurrent aparse calls against a local
stand-in of the Reducto service (upload, then parse), side by side with a bare
keep-alive asyncio client making the same two requests per document over 200
connections and json-decoding both replies. The two sides alternate round by
round in one event loop; the figures are medians with min and max. At 200
calls it also compares httpx.AsyncClient as a caller would set it up.

The stand-in runs in its own processes so it does not compete with the
client for the interpreter lock. Run from the repository:

    python bench/python_aparse_bench.py [build-dir] [--no-httpx]
"""

import asyncio
import base64
import contextlib
import json
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import time

CONCURRENT, ROUNDS, SERVERS = 200, 5, 2
# (calls at once, rounds a side) for the side-by-side with the bare client.
CASES = ((200, 15), (2000, 9))
BARE_CONNECTIONS = 200
DOCUMENT = b"%PDF-1.4\n" + b"x" * 2000


def reply_body() -> bytes:
    chunks = [
        {
            "content": f"Heading {p}\n\nSome text on page {p}.",
            "blocks": [
                {"type": "Title", "content": f"Heading {p}", "confidence": "high",
                 "bbox": {"left": 0.1, "top": 0.1, "width": 0.8, "height": 0.05, "page": p}},
                {"type": "Text", "content": f"Some text on page {p}.", "confidence": "high",
                 "bbox": {"left": 0.1, "top": 0.2, "width": 0.8, "height": 0.3, "page": p}},
            ],
        }
        for p in (1, 2, 3)
    ]
    return json.dumps({
        "job_id": "job-1", "duration": 0.5, "usage": {"num_pages": 3, "credits": 3.0},
        "result": {"type": "full", "chunks": chunks},
    }).encode()


# ---- The stand-in service: a minimal keep-alive HTTP/1.1 server ----------------


class Service(asyncio.Protocol):
    UPLOAD = b'{"file_id": "file-1"}'
    PARSE = reply_body()

    def connection_made(self, transport):
        self.transport = transport
        self.buffer = b""

    def data_received(self, data):
        self.buffer += data
        while True:
            head_end = self.buffer.find(b"\r\n\r\n")
            if head_end < 0:
                return
            head = self.buffer[:head_end].decode("latin-1")
            lines = head.split("\r\n")
            headers = {k.strip().lower(): v.strip() for k, v in
                       (line.split(":", 1) for line in lines[1:] if ":" in line)}
            length = int(headers.get("content-length", "0"))
            if headers.get("expect", "").lower() == "100-continue" and \
                    len(self.buffer) < head_end + 4 + length:
                self.transport.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                headers.pop("expect")
            if len(self.buffer) < head_end + 4 + length:
                return
            self.buffer = self.buffer[head_end + 4 + length:]
            status, body = self.reply(lines[0].split(" ")[1], headers)
            self.transport.write(
                b"HTTP/1.1 " + status + b"\r\nContent-Type: application/json\r\n"
                b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)

    def reply(self, path: str, headers: dict) -> tuple[bytes, bytes]:
        return b"200 OK", self.UPLOAD if path.endswith("/upload") else self.PARSE


def serve(port: int, protocol=Service) -> None:
    async def run():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        sock.bind(("127.0.0.1", port))
        sock.listen(4096)
        server = await asyncio.get_running_loop().create_server(protocol, sock=sock)
        async with server:
            await server.serve_forever()

    asyncio.run(run())


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def services(script: str, count: int):
    """`count` stand-in processes of `script --serve PORT` on one port."""
    port = free_port()
    servers = [subprocess.Popen([sys.executable, script, "--serve", str(port)])
               for _ in range(count)]
    try:
        wait_listening(port)
        yield port
    finally:
        for s in servers:
            s.terminate()
        for s in servers:
            s.wait()


def wait_listening(port: int) -> None:
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("stand-in service did not start")


# ---- The two clients ------------------------------------------------------------


async def with_module(core, base_url: str) -> None:
    request = {
        "input": {"kind": "bytes", "data": base64.b64encode(DOCUMENT).decode(), "filename": "a.pdf"},
        "model": "reducto", "api_key": "k", "base_url": base_url, "max_retries": 0,
    }
    results = await asyncio.gather(*[core.aparse(request) for _ in range(CONCURRENT)])
    assert all(len(r["pages"]) == 3 for r in results)


async def with_httpx(client, base_url: str, at_once: int = CONCURRENT) -> None:
    gate = asyncio.Semaphore(at_once)

    async def one():
        async with gate:
            return await call()

    async def call():
        upload = await client.post(f"{base_url}/upload", files={"file": ("a.pdf", DOCUMENT)},
                                   headers={"Authorization": "Bearer k"})
        upload.raise_for_status()
        body = {
            "input": upload.json()["file_id"],
            "formatting": {"table_output_format": "md"},
            "retrieval": {"chunking": {"chunk_mode": "page"}},
            "settings": {},
        }
        reply = await client.post(f"{base_url}/parse", json=body,
                                  headers={"Authorization": "Bearer k"})
        reply.raise_for_status()
        return reply.json()

    results = await asyncio.gather(*[one() for _ in range(CONCURRENT)])
    assert all(len(r["result"]["chunks"]) == 3 for r in results)


# ---- The bare anchor: HTTP/1.1 keep-alive over a fixed set of connections ----


class BareClient:
    """The least a caller could do: 200 asyncio stream connections, each call
    takes one, writes its request, reads the reply by Content-Length."""

    BOUNDARY = "----vantorelbench"

    def __init__(self, port: int):
        self.port = port
        self.host = f"127.0.0.1:{port}".encode()
        self.idle: asyncio.Queue = asyncio.Queue()

    async def open(self, count: int) -> None:
        for _ in range(count):
            self.idle.put_nowait(await asyncio.open_connection("127.0.0.1", self.port))

    async def close(self) -> None:
        while not self.idle.empty():
            _, writer = self.idle.get_nowait()
            writer.close()

    def head(self, path: str, content_type: str, length: int) -> bytes:
        return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                f"User-Agent: bench\r\nAccept: */*\r\nAuthorization: Bearer k\r\n"
                f"Content-Type: {content_type}\r\nContent-Length: {length}\r\n\r\n").encode()

    async def exchange(self, conn, path: str, content_type: str, body: bytes):
        reader, writer = conn
        writer.write(self.head(path, content_type, len(body)) + body)
        head = await reader.readuntil(b"\r\n\r\n")
        status = int(head[9:12])
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        reply = await reader.readexactly(length)
        if status != 200:
            raise RuntimeError(f"status {status}")
        return json.loads(reply)

    async def call(self, document: bytes) -> dict:
        conn = await self.idle.get()
        try:
            form = (f"--{self.BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; "
                    f"filename=\"a.pdf\"\r\nContent-Type: application/pdf\r\n\r\n").encode() \
                + document + f"\r\n--{self.BOUNDARY}--\r\n".encode()
            upload = await self.exchange(conn, "/upload",
                                         f"multipart/form-data; boundary={self.BOUNDARY}", form)
            body = json.dumps({
                "input": upload["file_id"],
                "formatting": {"table_output_format": "md"},
                "retrieval": {"chunking": {"chunk_mode": "page"}},
                "settings": {},
            }).encode()
            return await self.exchange(conn, "/parse", "application/json", body)
        finally:
            self.idle.put_nowait(conn)


def open_sockets() -> int:
    """Sockets this process holds open (the module keeps idle connections)."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return count


async def side_by_side(core, port: int, calls: int, rounds: int) -> dict:
    """Alternates the module and the bare client round by round; calls/s."""
    base_url = f"http://127.0.0.1:{port}"
    request = {
        "input": {"kind": "bytes", "data": base64.b64encode(DOCUMENT).decode(), "filename": "a.pdf"},
        "model": "reducto", "api_key": "k", "base_url": base_url, "max_retries": 0,
    }
    bare = BareClient(port)
    await bare.open(BARE_CONNECTIONS)

    async def module_round():
        results = await asyncio.gather(*[core.aparse(request) for _ in range(calls)])
        assert all(len(r["pages"]) == 3 for r in results)

    async def bare_round():
        results = await asyncio.gather(*[bare.call(DOCUMENT) for _ in range(calls)])
        assert all(len(r["result"]["chunks"]) == 3 for r in results)

    rates = {"module": [], "bare": []}
    sockets = 0
    try:
        await module_round()  # warm-up: connections, caches
        await bare_round()
        for i in range(rounds):
            sides = (("module", module_round), ("bare", bare_round))
            for name, run in sides if i % 2 == 0 else sides[::-1]:
                start = time.perf_counter()
                await run()
                rates[name].append(calls / (time.perf_counter() - start))
                if name == "module":
                    sockets = max(sockets, open_sockets() - BARE_CONNECTIONS)
    finally:
        await bare.close()
    rates["sockets"] = sockets
    return rates


def measure(run_round) -> list[float]:
    asyncio.run(run_round())  # warm-up: connections, caches
    rates = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        asyncio.run(run_round())
        rates.append(CONCURRENT / (time.perf_counter() - start))
    return rates


def spread(rates: list[float]) -> str:
    return f"{statistics.median(rates):8.0f} calls/s ({min(rates):.0f}-{max(rates):.0f})"


def main() -> None:
    if len(sys.argv) > 2 and sys.argv[1] == "--serve":
        serve(int(sys.argv[2]))
        return
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    with_httpx_rows = "--no-httpx" not in sys.argv
    root = pathlib.Path(__file__).resolve().parent.parent
    build = pathlib.Path(args[0]) if args else root / "build"
    sys.path.insert(0, str(build / "python"))
    from vantorel import _core

    with services(__file__, SERVERS) as port:
        base_url = f"http://127.0.0.1:{port}"

        async def all_cases():
            return [(calls, rounds, await side_by_side(_core, port, calls, rounds))
                    for calls, rounds in CASES]

        cases = asyncio.run(all_cases())

        httpx_rates = {}
        if with_httpx_rows:
            import httpx

            core_rates = measure(lambda: with_module(_core, base_url))
            # httpx as a caller would set it up (its default pool of 100
            # connections), with a small pool, and, its best case here, with the
            # calls themselves let through 10 at a time.
            small = httpx.Limits(max_connections=10, max_keepalive_connections=10)
            for label, limits, at_once in (
                ("default pool", httpx.Limits(), CONCURRENT),
                ("pool of 10", small, CONCURRENT),
                ("pool of 10, 10 at a time", small, 10),
            ):
                async def httpx_round(limits=limits, at_once=at_once):
                    async with httpx.AsyncClient(limits=limits, timeout=60) as client:
                        await with_httpx(client, base_url, at_once)

                httpx_rates[label] = measure(httpx_round)

    load = os.getloadavg()[0]
    print(f"{os.cpu_count()} processors, load average {load:.1f}; "
          f"bare client: asyncio streams over {BARE_CONNECTIONS} keep-alive connections")
    print(f"{'calls':>6} {'rounds':>6}  {'vantorel aparse (median, min-max)':34} "
          f"{'bare asyncio client':34} {'ratio':>6} {'sockets':>8}")
    for calls, rounds, rates in cases:
        ratio = statistics.median(rates["module"]) / statistics.median(rates["bare"])
        print(f"{calls:6d} {rounds:6d}  {spread(rates['module']):34} {spread(rates['bare']):34} "
              f"{ratio:5.2f}x {rates['sockets']:8d}")
    if httpx_rates:
        core_median = statistics.median(core_rates)
        print(f"\n{CONCURRENT} concurrent calls, {ROUNDS} rounds, one asyncio.run a round")
        print(f"vantorel aparse                           {core_median:8.0f} calls/s "
              f"(median; best {max(core_rates):.0f})")
        for label, rates in httpx_rates.items():
            median = statistics.median(rates)
            print(f"httpx.AsyncClient, {label:24} {median:8.0f} calls/s "
                  f"(median; best {max(rates):.0f}); ratio {core_median / median:.1f}x")


if __name__ == "__main__":
    main()
