import base64
import os
import pathlib
import subprocess
import sys

import pytest

import vantorel
from vantorel import _core
from fakes.server import ClosedPort, FakeServer, Reply, reducto_parse_reply


@pytest.fixture
def fake():
    with FakeServer() as server:
        yield server


@pytest.fixture
def closed_port():
    with ClosedPort() as port:
        yield port


def bytes_input(data: bytes = b"%PDF-1.4 test", filename: str = "doc.pdf") -> dict:
    return {"kind": "bytes", "data": base64.b64encode(data).decode(), "filename": filename}


def reducto_request(fake: FakeServer, **overrides) -> dict:
    request = {
        "input": bytes_input(),
        "model": "reducto",
        "api_key": "test-key",
        "base_url": fake.url,
        "timeout_secs": 10.0,
        "max_retries": 0,
    }
    request.update(overrides)
    return request


_reducto_ready = None


def reducto_ready() -> bool:
    """Whether this build has the Reducto client (otherwise every provider
    answers that it is not available)."""
    global _reducto_ready
    if _reducto_ready is None:
        with FakeServer() as server:
            server.route("POST", "/parse", Reply(body=reducto_parse_reply()))
            request = reducto_request(server, input={"kind": "url", "url": "https://example.com/a.pdf"})
            try:
                _core.parse(request)
                _reducto_ready = True
            except _core.CoreError as e:
                _reducto_ready = "not available in this build" not in e.args[0]
    return _reducto_ready


@pytest.fixture
def needs_reducto():
    if not reducto_ready():
        pytest.skip("needs the reducto provider")


def python_env(env: dict | None = None) -> dict:
    """The environment of a fresh interpreter that imports the same vantorel."""
    child_env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    paths = [str(pathlib.Path(vantorel.__file__).parent.parent), str(pathlib.Path(__file__).parent)]
    child_env["PYTHONPATH"] = os.pathsep.join(paths)
    child_env.update(env or {})
    return child_env


def run_python(code: str, env: dict | None = None, timeout: float = 60) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter that imports the same vantorel."""
    return subprocess.run(
        [sys.executable, "-c", code],
        env=python_env(env),
        capture_output=True,
        text=True,
        timeout=timeout,
    )
