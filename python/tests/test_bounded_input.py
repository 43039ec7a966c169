"""What comes from outside is bounded: reply bodies (after decoding), path
inputs (regular files only), and the caller text that messages quote."""

import json
import os
import socket
import threading

import pytest

from vantorel import _core
from conftest import reducto_request, run_python
from fakes.server import Reply

CAP = 1 << 20  # lowered for the test process; the real cap is 512 MiB

# Runs in a fresh interpreter with the cap lowered: every case is a Reducto
# call whose reply (or result URL) passes the cap, reported as the error's JSON.
BODY_CASES = r"""
import gzip, json, zlib
from vantorel import _core
from conftest import reducto_request
from fakes.server import FakeServer, Reply, reducto_parse_reply

ZEROS = b"\0" * (8 << 20)

def endless_plain():
    chunk = b"x" * 65536
    while True:
        yield chunk

def endless_gzip():
    # One gzip stream that never ends: 1 MiB of zeros at a time.
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = b"\0" * (1 << 20)
    while True:
        yield z.compress(block) + z.flush(zlib.Z_SYNC_FLUSH)

cases = {
    "gzip": Reply(body=gzip.compress(ZEROS), headers={"Content-Encoding": "gzip"}),
    "deflate": Reply(body=zlib.compress(ZEROS), headers={"Content-Encoding": "deflate"}),
    "endless": Reply(chunks=endless_plain),
    "endless-gzip": Reply(chunks=endless_gzip, headers={"Content-Encoding": "gzip"}),
    "error-page": Reply(status=503, body=ZEROS),
}
out = {}
for name, reply in list(cases.items()) + [("result-url", None)]:
    with FakeServer() as fake:
        if reply is None:  # the parse reply names a result URL that never ends
            fake.route("POST", "/parse", Reply(body=reducto_parse_reply(
                result={"type": "url", "url": fake.url + "/result"})))
            fake.route("GET", "/result", Reply(chunks=endless_plain))
            path = "/result"
        else:
            fake.route("POST", "/parse", reply)
            path = "/parse"
        request = reducto_request(fake, input={"kind": "url", "url": "https://example.com/a.pdf"},
                                  max_retries=2, timeout_secs=120.0)
        try:
            _core.parse(request)
            out[name] = None
        except _core.CoreError as e:
            error = json.loads(e.args[0])
            error["expected_url"] = fake.url + path
            error["sent"] = fake.paths()
            out[name] = error
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def capped_replies():
    proc = run_python(BODY_CASES, env={"VANTOREL_TEST_MAX_BODY_BYTES": str(CAP)}, timeout=240)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("case", ["gzip", "deflate", "endless", "endless-gzip", "error-page",
                                  "result-url"])
def test_a_reply_body_past_the_cap_fails_at_once_and_is_not_retried(capped_replies, case):
    error = capped_replies[case]
    assert error is not None, "the call succeeded"
    assert error["kind"] == "provider"
    assert error["retryable"] is False
    assert error["status_code"] is None
    assert error["message"] == f"reply from {error['expected_url']} is larger than {CAP} bytes"
    # Sent once: a retry would read the same reply again.
    assert error["sent"].count("POST /parse") == 1


def test_a_reply_announcing_more_than_the_cap_fails_at_its_headers(fake):
    # The public cap, and no body at all: only the announced length can end
    # these before the deadline.
    cap = 512 << 20
    fake.route("POST", "/upload", Reply(body={"file_id": "f-1"}))
    fake.route("POST", "/parse", Reply(length=cap + (1 << 20)))
    fake.route("GET", "/scan.pdf", Reply(length=cap + 1))
    service = error_of_request(reducto_request(fake, timeout_secs=5.0, max_retries=2))
    assert service["kind"] == "provider", service
    assert service["retryable"] is False
    assert service["message"] == f"reply from {fake.url}/parse is larger than {cap} bytes"
    assert fake.paths().count("POST /parse") == 1

    url = fake.url + "/scan.pdf"
    download = error_of_request(reducto_request(fake, model="tesseract", timeout_secs=5.0,
                                                input={"kind": "url", "url": url}))
    assert download["kind"] == "input", download
    assert download["retryable"] is False
    assert download["message"] == f"{url} is larger than {cap} bytes"


# ---- Path inputs ------------------------------------------------------------------


def parse_path(path: str) -> dict:
    with pytest.raises(_core.CoreError) as info:
        _core.parse({"model": "tesseract", "input": {"kind": "path", "path": path},
                     "timeout_secs": 30.0})
    return json.loads(info.value.args[0])


def test_a_path_that_is_not_a_regular_file_is_refused_before_reading(tmp_path):
    fifo = tmp_path / "pipe.pdf"
    os.mkfifo(fifo)
    to_zero = tmp_path / "zero.pdf"
    to_zero.symlink_to("/dev/zero")
    sock_path = tmp_path / "s.sock"
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(sock_path))
    try:
        cases = [(str(fifo), "not a regular file"), (str(to_zero), "not a regular file"),
                 ("/dev/urandom", "not a regular file"), (str(sock_path), "not a regular file"),
                 (str(tmp_path), "Is a directory")]
        for path, reason in cases:
            error = parse_path(path)
            assert error["kind"] == "input", path
            assert error["retryable"] is False
            assert error["message"] == f"cannot read {path}: {reason}"
    finally:
        sock.close()


@pytest.mark.parametrize("model", ["reducto", "tesseract"])
def test_a_path_over_the_cap_is_refused_before_it_is_read(fake, tmp_path, model):
    # Sparse: no disk is used, and nothing of it may be read.
    huge = tmp_path / "huge.pdf"
    with open(huge, "wb") as f:
        f.truncate(3 << 30)
    request = reducto_request(fake, model=model, input={"kind": "path", "path": str(huge)},
                              timeout_secs=1.0, max_retries=2)
    error = error_of_request(request)
    assert error["kind"] == "input"
    assert error["retryable"] is False
    assert error["message"] == f"{huge} is {3 << 30} bytes, over the limit of {512 << 20} bytes"
    assert fake.paths() == []


def test_fifos_without_writers_do_not_jam_the_blocking_pool(tmp_path):
    fifos = []
    for i in range(2 * (os.cpu_count() or 1)):
        fifos.append(tmp_path / f"pipe{i}.pdf")
        os.mkfifo(fifos[-1])
    errors = []
    threads = [threading.Thread(target=lambda p=p: errors.append(parse_path(str(p)))) for p in fifos]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    # Writers release any reader that did block, so a failure is reported.
    for p in fifos:
        try:
            os.close(os.open(p, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
    assert all(not t.is_alive() for t in threads)
    assert [e["message"].endswith("not a regular file") for e in errors] == [True] * len(fifos)
    # A regular file still loads afterwards (an empty one fails as empty, not hung).
    empty = tmp_path / "empty.png"
    empty.write_bytes(b"")
    assert parse_path(str(empty))["message"] == f"{empty} is empty"


# ---- Caller text in messages ----------------------------------------------------------


def error_of_request(request: dict) -> dict:
    with pytest.raises(_core.CoreError) as info:
        _core.parse(request)
    return json.loads(info.value.args[0])


@pytest.mark.parametrize(
    "url, scheme",
    [
        ("data:application/pdf;base64," + "A" * 7_000_002, "data"),
        ("ftp://127.0.0.1/" + "f" * 2_000_000, "ftp"),
        ("mailto:ops@example.com", "mailto"),
        ("urn:isbn:0451450523", "urn"),
        ("FILE:///etc/passwd", "file"),
    ],
)
def test_a_url_refused_for_its_scheme_is_named_by_its_scheme(fake, url, scheme):
    for model in ("reducto", "tesseract"):
        error = error_of_request(reducto_request(fake, model=model, input={"kind": "url", "url": url}))
        assert error["kind"] == "input"
        assert error["message"] == f'unsupported URL scheme "{scheme}" \u2014 only http and https are fetched'
    assert fake.paths() == []


def test_quoted_caller_text_is_cut(fake, tmp_path):
    # A path is quoted whole up to the system's path limit; past it the end,
    # which names the file, is kept.
    for long_path in [str(tmp_path / ("n" * 250) / "missing.pdf"), "/" + "n" * 5000 + "/missing.pdf"]:
        shown = long_path if len(long_path) <= 4096 else "\u2026" + long_path[-4096:]
        message = error_of_request({"model": "tesseract", "input": {"kind": "path", "path": long_path}})["message"]
        assert message.startswith("cannot read " + shown + ": "), message[:300]
        assert len(message) < 4200

    message = error_of_request(reducto_request(fake, model="nosuch" * 100_000))["message"]
    assert message.startswith("unknown provider '" + ("nosuch" * 100)[:200] + "\u2026'")
    assert len(message) < 1000
    message = error_of_request(reducto_request(fake, model="reducto/" + "m" * 100_000))["message"]
    assert "'" + "m" * 200 + "\u2026'" in message and len(message) < 1000

    message = error_of_request(reducto_request(fake, input={"kind": "url", "url": "http:" + "x" * 100_000}))["message"]
    assert message.startswith("invalid URL http:" + "x" * 195 + "\u2026: "), message[:300]


LOGGED_URL = r"""
import os
from vantorel import _core
_core.init_logging("debug")
url = os.environ["REFUSING_URL"] + "/" + "u" * 500_000 + ".pdf?token=secret"
try:
    _core.parse({"model": "tesseract", "input": {"kind": "url", "url": url}, "timeout_secs": 10.0})
except _core.CoreError as e:
    print(len(e.args[0]))
"""


def test_log_lines_do_not_grow_with_the_url(closed_port):
    proc = run_python(LOGGED_URL, env={"NO_COLOR": "1", "REFUSING_URL": closed_port.url()})
    assert proc.returncode == 0, proc.stderr
    lines = proc.stderr.splitlines()
    assert any("vantorel: starting" in line for line in lines)
    assert any("vantorel: failed" in line for line in lines)
    assert max(len(line) for line in lines) < 2000
    assert "secret" not in proc.stderr
    assert int(proc.stdout) < 2000
