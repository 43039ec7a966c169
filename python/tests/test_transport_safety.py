"""Credentials a service echoes never come back to the caller or the log, and
requests bound to https (or plain http on this host) keep that rule on every
redirect hop."""

import json
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import bytes_input, run_python
from fakes.server import Reply

KEY = "sk-echo-1b2c3d4e5f60"


def _echo(req):
    # A gateway that quotes the rejected request's headers back.
    sent = "; ".join(f"{k}: {v}" for k, v in req.headers.items())
    return Reply(401, {"message": f"denied, you sent {sent}"})


@pytest.mark.parametrize(
    "model, header",
    [("reducto", "authorization"), ("anthropic", "x-api-key"), ("gemini", "x-goog-api-key")],
)
def test_an_echoed_key_is_redacted_in_the_error_and_every_log_line(fake, model, header):
    fake.route("POST", "/upload", _echo)
    fake.route("POST", "/v1/messages", _echo)
    fake.route("POST", "/v1beta/models/gemini-2.5-flash:generateContent", _echo)
    request = {
        "model": model,
        "input": bytes_input(),
        "api_key": KEY,
        "base_url": fake.url,
        "timeout_secs": 10.0,
        "max_retries": 0,
    }
    code = textwrap.dedent(
        f"""
        import json
        from vantorel import _core
        _core.init_logging("trace")
        try:
            _core.parse(json.loads({json.dumps(json.dumps(request))}))
        except _core.CoreError as e:
            print(e.args[0])
        """
    )
    proc = run_python(code, env={"NO_COLOR": "1"})
    assert proc.returncode == 0, proc.stderr
    received = [r for r in fake.requests if header in r.headers]
    assert received, fake.paths()  # the key went out, and came back quoted
    error = json.loads(proc.stdout)
    assert error["kind"] == "authentication"
    assert "[redacted]" in error["message"], error["message"]
    assert KEY not in proc.stdout
    assert KEY not in proc.stderr
    assert "vantorel: failed" in proc.stderr


# ---- Redirect hops, inside a private network namespace ----------------------

# Nothing outside 127.0.0.0/8 may ever be addressed: this runs only where the
# child has a network of its own with nothing but loopback in it, so a
# regression meets "network unreachable", never a real host.
_NETNS = ["unshare", "--user", "--map-root-user", "--net", "--"]


def _netns_ready() -> str | None:
    if shutil.which("unshare") is None:
        return "no unshare program"
    probe = subprocess.run(
        _NETNS + [sys.executable, "-c", _LOOPBACK_UP + "up()"],
        capture_output=True,
        text=True,
        timeout=30,
    )
    if probe.returncode != 0:
        return "no private network namespace here: " + (probe.stderr.strip() or "unshare failed")
    return None


# Brings lo up with an ioctl (no `ip` program needed).
_LOOPBACK_UP = textwrap.dedent(
    """
    import fcntl, socket, struct
    def up():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ifreq = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH14s", fcntl.ioctl(s, 0x8913, ifreq))[1]
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14s", b"lo", flags | 0x1, b""))
        s.close()
    """
)

_CHILD = _LOOPBACK_UP + textwrap.dedent(
    """
    import base64, json, os, sys, tempfile
    up()
    from vantorel import _core
    from fakes.server import FakeServer, Reply

    OUTSIDE = "http://outside.invalid:9/put?sig=TOKEN"
    out = {}
    with FakeServer() as fake:
        fake.route("POST", "/v1/uploads",
                   Reply(body={"upload_id": "u-1", "upload_url": fake.url + "/put"}))
        fake.route("PUT", "/put", Reply(307, b"", headers={"Location": OUTSIDE}))
        fake.route("POST", "/", Reply(307, b"", headers={"Location": OUTSIDE}))
        fake.route("POST", "/upload/v1beta/files",
                   Reply(200, {}, headers={"x-goog-upload-url": "http://outside.invalid:9/upload"}))
        big = tempfile.NamedTemporaryFile(suffix=".pdf", delete=False)
        big.write(b"%PDF-1.4\\n" + b"0" * (15 << 20))
        big.close()
        data = base64.b64encode(b"%PDF-1.4 doc").decode()
        calls = {
            "zorvane": {"model": "zorvane", "provider_options": {"upload": True},
                        "input": {"kind": "bytes", "data": data, "filename": "a.pdf"}},
            "textract": {"model": "textract", "api_key": "AKIDECHO",
                         "input": {"kind": "bytes", "data": data, "filename": "a.png"}},
            "gemini": {"model": "gemini", "input": {"kind": "path", "path": big.name}},
        }
        os.environ["AWS_SECRET_ACCESS_KEY"] = "secret-for-the-namespace"
        for name, call in calls.items():
            call = {"api_key": "k-namespace", "base_url": fake.url, "timeout_secs": 20.0,
                    "max_retries": 3, **call}
            before = len(fake.requests)
            try:
                _core.parse(call)
                out[name] = {"error": None}
            except _core.CoreError as e:
                out[name] = {"error": json.loads(e.args[0])}
            out[name]["paths"] = [f"{r.method} {r.path}" for r in fake.requests[before:]]
        os.unlink(big.name)
    print(json.dumps(out))
    """
)


def test_a_redirect_to_plain_http_elsewhere_is_refused_before_anything_is_sent():
    reason = _netns_ready()
    if reason:
        pytest.skip(reason)
    code = "import subprocess, sys\n"
    proc = run_python(
        code
        + f"sys.exit(subprocess.run({_NETNS!r} + [sys.executable, '-c', {_CHILD!r}]).returncode)",
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    for name in ("zorvane", "textract", "gemini"):
        got = out[name]
        error = got["error"]
        assert error is not None, (name, got)
        # Ours, at once: not a connect attempt that failed, and never retried.
        assert error["kind"] == "provider", (name, error)
        assert error["retryable"] is False, (name, error)
        assert "http://outside.invalid:9" in error["message"], (name, error)
        assert "TOKEN" not in error["message"]
    assert out["zorvane"]["paths"] == ["POST /v1/uploads", "PUT /put"]
    assert out["textract"]["paths"] == ["POST /"]
    assert out["gemini"]["paths"] == ["POST /upload/v1beta/files"]
