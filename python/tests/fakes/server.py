"""A small scriptable HTTP service on 127.0.0.1 for the module's tests.

Per route (method and path) it answers with a queue of scripted replies, the
last one repeating: a status, headers, a body, a delay before answering, or a
dropped connection. Every request it receives is recorded.
"""

from __future__ import annotations

import json
import socket
import sys
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Iterator


@dataclass
class Reply:
    status: int = 200
    body: Any = b""  # bytes, str, or a value sent as JSON
    headers: dict[str, str] = field(default_factory=dict)
    delay: float = 0.0  # seconds before answering
    drop: bool = False  # close the connection without an answer
    # Sent chunked instead of `body`, chunk after chunk until the iterator
    # ends or the client goes away (an endless stream when it never ends).
    chunks: Callable[[], Iterator[bytes]] | None = None
    # The Content-Length announced in place of the body's own (the body is
    # still what is sent).
    length: int | None = None

    def payload(self) -> tuple[bytes, str]:
        if isinstance(self.body, bytes):
            return self.body, "application/octet-stream"
        if isinstance(self.body, str):
            return self.body.encode(), "text/plain"
        return json.dumps(self.body).encode(), "application/json"


@dataclass
class Request:
    method: str
    path: str
    headers: dict[str, str]
    body: bytes
    at: float
    answered: float | None = None  # when the reply was sent (or the connection dropped)

    def json(self) -> Any:
        return json.loads(self.body)


Handler = Callable[[Request], Reply]


class _Server(ThreadingHTTPServer):
    request_queue_size = 1024  # many clients connect at once
    daemon_threads = True

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A client that went away (a cancelled call) is not a fault here.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


class FakeServer:
    def __init__(self, host: str = "127.0.0.1") -> None:
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._routes: dict[tuple[str, str], list[Reply] | Handler] = {}
        self.requests: list[Request] = []
        self._stopping = threading.Event()
        fake = self

        class _Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True

            def log_message(self, *args: Any) -> None:
                pass

            def _serve(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = Request(
                    self.command,
                    self.path,
                    {k.lower(): v for k, v in self.headers.items()},
                    body,
                    time.monotonic(),
                )
                reply = fake._record(req)
                try:
                    self._answer(reply)
                finally:
                    req.answered = time.monotonic()

            def _answer(self, reply: Reply) -> None:
                if reply.delay:
                    fake._stopping.wait(reply.delay)
                if reply.drop:
                    self.close_connection = True
                    return
                data, content_type = reply.payload()
                if reply.chunks is not None:
                    self._stream(reply, content_type)
                    return
                self.send_response(reply.status)
                headers = {"Content-Type": content_type, **reply.headers}
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data) if reply.length is None else reply.length))
                self.end_headers()
                try:
                    self.wfile.write(data)
                except OSError:
                    self.close_connection = True

            def _stream(self, reply: Reply, content_type: str) -> None:
                self.send_response(reply.status)
                for k, v in {"Content-Type": content_type, **reply.headers}.items():
                    self.send_header(k, v)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                self.close_connection = True
                try:
                    for chunk in reply.chunks():
                        if fake._stopping.is_set():
                            return
                        if chunk:
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                    self.wfile.write(b"0\r\n\r\n")
                except OSError:
                    pass

            do_GET = do_POST = do_PUT = do_DELETE = _serve

        # Another host only inside a private network namespace (the
        # transport-safety tests).
        self._server = _Server((host, 0), _Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True
        )

    # ---- life ----------------------------------------------------------------

    @property
    def url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def start(self) -> "FakeServer":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self) -> "FakeServer":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    # ---- scripting --------------------------------------------------------------

    def route(self, method: str, path: str, *replies: Reply | Handler) -> None:
        """Answers `method path` with `replies` in turn, the last one repeating;
        a single callable computes each reply from the request instead."""
        with self._lock:
            if len(replies) == 1 and callable(replies[0]):
                self._routes[(method, path)] = replies[0]  # type: ignore[assignment]
            else:
                self._routes[(method, path)] = list(replies)  # type: ignore[arg-type]

    def _record(self, req: Request) -> Reply:
        with self._lock:
            self.requests.append(req)
            self._changed.notify_all()
            route = self._routes.get((req.method, req.path.split("?")[0]))
            if route is None:
                return Reply(404, {"message": f"no route for {req.method} {req.path}"})
            if callable(route):
                handler = route
            elif len(route) > 1:
                return route.pop(0)
            else:
                return route[0]
        return handler(req)

    # ---- inspection -------------------------------------------------------------

    def paths(self) -> list[str]:
        with self._lock:
            return [f"{r.method} {r.path}" for r in self.requests]

    def wait_for(self, count: int, timeout: float = 10.0) -> bool:
        """Waits until at least `count` requests arrived."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while len(self.requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)
            return True


class ClosedPort:
    """A loopback port that refuses every connection while this lives: bound,
    never listening, without SO_REUSEADDR, so that no server (another test's,
    running beside) can take it meanwhile, as it could a port let go. A
    child process forked or started meanwhile finds it refused too."""

    def __init__(self) -> None:
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.bind(("127.0.0.1", 0))
        self.port: int = self._socket.getsockname()[1]

    def url(self, path: str = "") -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self) -> None:
        self._socket.close()

    def __enter__(self) -> "ClosedPort":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


# ---- Reducto replies ------------------------------------------------------------


def reducto_parse_reply(
    pages: int = 1, blocks: int = 1, job_id: str = "job-1", **extra: Any
) -> dict[str, Any]:
    """A synchronous parse reply: one chunk per page, `blocks` boxed blocks each."""
    chunks = []
    for p in range(1, pages + 1):
        wire_blocks = [
            {
                "type": "Title" if b == 0 else "Text",
                "content": f"Block {b} on page {p}",
                "bbox": {"left": 0.1, "top": b / blocks, "width": 0.8, "height": 0.5 / blocks, "page": p},
                "confidence": "high",
            }
            for b in range(blocks)
        ]
        chunks.append(
            {"content": "\n\n".join(b["content"] for b in wire_blocks), "blocks": wire_blocks}
        )
    reply: dict[str, Any] = {
        "job_id": job_id,
        "duration": 1.5,
        "usage": {"num_pages": pages, "credits": float(pages)},
        "result": {"type": "full", "chunks": chunks},
    }
    reply.update(extra)
    return reply


def script_reducto_parse(fake: FakeServer, reply: dict[str, Any] | None = None, delay: float = 0.0) -> None:
    """Upload then synchronous parse, as the Reducto client sends them."""
    fake.route("POST", "/upload", Reply(body={"file_id": "file-1"}))
    fake.route("POST", "/parse", Reply(body=reply or reducto_parse_reply(), delay=delay))
