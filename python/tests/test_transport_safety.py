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
    import fcntl, socket, struct, sys
    def up():
        # Only in a network of our own: nothing but lo, which starts down.
        if [name for _, name in socket.if_nameindex()] != ["lo"]:
            sys.exit("not in a private network namespace")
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


def _in_private_network(child: str) -> dict:
    """Runs `child` inside the private network namespace; what it printed
    last, as JSON. Skips where no namespace can be made."""
    reason = _netns_ready()
    if reason:
        pytest.skip(reason)
    code = "import subprocess, sys\n"
    proc = run_python(
        code
        + f"sys.exit(subprocess.run({_NETNS!r} + [sys.executable, '-c', {child!r}]).returncode)",
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_a_redirect_to_plain_http_elsewhere_is_refused_before_anything_is_sent():
    out = _in_private_network(_CHILD)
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


# A gateway the caller chose on plain http to a host that is not loopback:
# inside the namespace lo also carries 10.255.0.1. The Gemini upload URL it
# names is used as given, and so are hops that stay on it; a hop that leaves
# it (here to another port of that address) keeps the https-or-loopback rule.
_GATEWAY_CHILD = _LOOPBACK_UP + textwrap.dedent(
    """
    import fcntl, json, os, socket, struct, tempfile
    up()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    fcntl.ioctl(s, 0x8916, struct.pack("16sH2s4s8s", b"lo:1", socket.AF_INET, b"",
                                       socket.inet_aton("10.255.0.1"), b""))
    s.close()
    from vantorel import _core
    from fakes.server import FakeServer, Reply

    answer = json.dumps({"pages": [{"page_number": 1, "markdown": "big"}]})
    generated = {"candidates": [{"content": {"parts": [{"text": answer}], "role": "model"},
                                 "finishReason": "STOP"}],
                 "usageMetadata": {"promptTokenCount": 1, "candidatesTokenCount": 1,
                                   "totalTokenCount": 2}}
    ready = {"file": {"name": "files/f1", "uri": "https://files.test/f1", "state": "ACTIVE"}}
    out = {}
    with FakeServer("10.255.0.1") as gateway, FakeServer("10.255.0.1") as elsewhere:
        elsewhere.route("POST", "/stolen", Reply(body=ready))
        gateway.route("POST", "/v1beta/models/gemini-2.5-flash:generateContent",
                      Reply(body=generated))
        gateway.route("POST", "/up/leaves", Reply(307, b"", headers={"Location": elsewhere.url + "/stolen"}))
        gateway.route("POST", "/up/stays", Reply(307, b"", headers={"Location": "/session"}))
        gateway.route("POST", "/session", Reply(body=ready))
        big = tempfile.NamedTemporaryFile(suffix=".pdf", delete=False)
        big.write(b"%PDF-1.4\\n" + b"0" * (15 << 20))
        big.close()
        for name in ("leaves", "stays"):
            gateway.route("POST", "/upload/v1beta/files",
                          Reply(200, {}, headers={"x-goog-upload-url": gateway.url + "/up/" + name}))
            before = len(gateway.requests)
            call = {"model": "gemini", "input": {"kind": "path", "path": big.name},
                    "api_key": "k-namespace", "base_url": gateway.url, "timeout_secs": 20.0,
                    "max_retries": 3}
            try:
                _core.parse(call)
                out[name] = {"error": None}
            except _core.CoreError as e:
                out[name] = {"error": json.loads(e.args[0])}
            out[name]["paths"] = [f"{r.method} {r.path}" for r in gateway.requests[before:]]
        out["elsewhere"] = {"url": elsewhere.url, "paths": [f"{r.method} {r.path}" for r in elsewhere.requests]}
        os.unlink(big.name)
    print(json.dumps(out))
    """
)


def test_an_upload_on_the_callers_gateway_keeps_the_rule_for_hops_that_leave_it():
    out = _in_private_network(_GATEWAY_CHILD)
    # The other host received nothing of the document.
    assert out["elsewhere"]["paths"] == []
    error = out["leaves"]["error"]
    assert error is not None, out["leaves"]
    assert error["kind"] == "provider", error
    assert error["retryable"] is False, error
    assert error["message"].startswith("refused to follow a redirect to " + out["elsewhere"]["url"]), error
    assert out["leaves"]["paths"] == ["POST /upload/v1beta/files", "POST /up/leaves"]
    # Hops that stay on the gateway are followed, plain http and all.
    assert out["stays"]["error"] is None, out["stays"]
    assert out["stays"]["paths"] == ["POST /upload/v1beta/files", "POST /up/stays", "POST /session",
                                     "POST /v1beta/models/gemini-2.5-flash:generateContent"]
