"""Awaitable throughput: 200 concurrent aparse calls against a local stand-in
of the Reducto service (upload, then parse), against the same two requests
per document made with httpx.AsyncClient and the reply turned into a dict.

The stand-in runs in its own processes so it does not compete with the
client for the interpreter lock. Run from the repository:

    python bench/python_aparse_bench.py [build-dir]
"""

import asyncio
import base64
import json
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import time

CONCURRENT, ROUNDS, SERVERS = 200, 5, 2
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
            path = lines[0].split(" ")[1]
            body = self.UPLOAD if path.endswith("/upload") else self.PARSE
            self.transport.write(
                b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                + str(len(body)).encode() + b"\r\n\r\n" + body)


def serve(port: int) -> None:
    async def run():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        sock.bind(("127.0.0.1", port))
        sock.listen(4096)
        server = await asyncio.get_running_loop().create_server(Service, sock=sock)
        async with server:
            await server.serve_forever()

    asyncio.run(run())


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def measure(run_round) -> list[float]:
    asyncio.run(run_round())  # warm-up: connections, caches
    rates = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        asyncio.run(run_round())
        rates.append(CONCURRENT / (time.perf_counter() - start))
    return rates


def main() -> None:
    if len(sys.argv) > 2 and sys.argv[1] == "--serve":
        serve(int(sys.argv[2]))
        return
    root = pathlib.Path(__file__).resolve().parent.parent
    build = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / "build"
    sys.path.insert(0, str(build / "python"))
    import httpx
    from vantorel import _core

    port = free_port()
    servers = [subprocess.Popen([sys.executable, __file__, "--serve", str(port)])
               for _ in range(SERVERS)]
    try:
        wait_listening(port)
        base_url = f"http://127.0.0.1:{port}"

        core_rates = measure(lambda: with_module(_core, base_url))

        # httpx as a caller would set it up (its default pool of 100
        # connections), with a small pool, and, its best case here, with the
        # calls themselves let through 10 at a time.
        small = httpx.Limits(max_connections=10, max_keepalive_connections=10)
        httpx_rates = {}
        for label, limits, at_once in (
            ("default pool", httpx.Limits(), CONCURRENT),
            ("pool of 10", small, CONCURRENT),
            ("pool of 10, 10 at a time", small, 10),
        ):
            async def httpx_round(limits=limits, at_once=at_once):
                async with httpx.AsyncClient(limits=limits, timeout=60) as client:
                    await with_httpx(client, base_url, at_once)

            httpx_rates[label] = measure(httpx_round)
    finally:
        for s in servers:
            s.terminate()
        for s in servers:
            s.wait()

    core_median = statistics.median(core_rates)
    print(f"{CONCURRENT} concurrent calls, {ROUNDS} rounds, {os.cpu_count()} processors")
    print(f"vantorel aparse                           {core_median:8.0f} calls/s "
          f"(median; best {max(core_rates):.0f})")
    for label, rates in httpx_rates.items():
        median = statistics.median(rates)
        print(f"httpx.AsyncClient, {label:24} {median:8.0f} calls/s "
              f"(median; best {max(rates):.0f}); ratio {core_median / median:.1f}x")


if __name__ == "__main__":
    main()
