"""Only http and https URLs are ever fetched. Anything else is refused before
a request is sent, in our own words, never as a transient fault: kind input
for a caller's URL, kind provider for a URL a service or a redirect named."""

import json

import pytest

from vantorel import _core
from conftest import reducto_request
from fakes.server import FakeServer, Reply, reducto_parse_reply

REFUSED = ["file:///etc/passwd", "ftp://127.0.0.1:1/a.pdf", "gopher://127.0.0.1/x",
           "data:application/pdf;base64,JVBERi0="]


def error_of(info) -> dict:
    (payload,) = info.value.args
    return json.loads(payload)


def url_request(fake: FakeServer, model: str, url: str) -> dict:
    return reducto_request(fake, model=model, input={"kind": "url", "url": url}, max_retries=3)


@pytest.mark.parametrize("model", ["reducto", "tesseract"])
@pytest.mark.parametrize("url", REFUSED)
def test_a_caller_url_of_another_scheme_is_an_input_error(fake, model, url):
    with pytest.raises(_core.CoreError) as info:
        _core.parse(url_request(fake, model, url))
    error = error_of(info)
    assert error["kind"] == "input"
    assert error["retryable"] is False
    assert "libcurl" not in error["message"]
    scheme = url.split(":")[0]
    assert error["message"] == f'unsupported URL scheme "{scheme}" \u2014 only http and https are fetched'
    assert fake.paths() == []  # nothing was sent anywhere


@pytest.mark.parametrize("model", ["reducto", "tesseract"])
@pytest.mark.parametrize("url", ["localhost:8000/scan.pdf", "127.0.0.1:8000", "docs.example.com:443/a.pdf"])
def test_a_host_and_port_without_a_scheme_is_an_invalid_url(fake, model, url):
    with pytest.raises(_core.CoreError) as info:
        _core.parse(url_request(fake, model, url))
    error = error_of(info)
    assert error["kind"] == "input"
    assert error["retryable"] is False
    assert error["message"].startswith(f"invalid URL {url}: "), error["message"]
    assert fake.paths() == []


def test_the_refused_url_is_shown_without_secrets(fake):
    with pytest.raises(_core.CoreError) as info:
        _core.parse(url_request(fake, "tesseract", "ftp://user:pw@127.0.0.1/a.pdf?sig=tok"))
    message = error_of(info)["message"]
    assert "pw" not in message and "tok" not in message


def test_an_upper_case_http_scheme_is_fetched(fake):
    fake.route("POST", "/parse", Reply(body=reducto_parse_reply()))
    url = fake.url.replace("http://", "HTTP://") + "/a.pdf"
    result = _core.parse(url_request(fake, "reducto", url))
    assert result["provider"] == "reducto"


def test_a_redirect_to_another_scheme_is_the_services_fault_and_not_retried(fake):
    fake.route("GET", "/a.pdf", Reply(status=302, headers={"Location": "file:///etc/passwd"}))
    with pytest.raises(_core.CoreError) as info:
        _core.parse(url_request(fake, "tesseract", fake.url + "/a.pdf"))
    error = error_of(info)
    assert error["kind"] == "provider"
    assert error["retryable"] is False
    assert error["message"] == 'unsupported URL scheme "file" \u2014 only http and https are fetched (redirect refused)'
    assert fake.paths() == ["GET /a.pdf"]


def test_a_router_does_not_fall_back_on_a_refused_url(fake):
    fake.route("POST", "/parse", Reply(body=reducto_parse_reply()))
    router = _core.Router(["tesseract", "reducto"])
    with pytest.raises(_core.CoreError) as info:
        router.parse(url_request(fake, "tesseract", "file:///etc/passwd"))
    assert error_of(info)["kind"] == "input"
    assert fake.paths() == []
    assert router.stats()["reducto/standard"]["successes"] == 0


def _schemeless(fake: FakeServer) -> list[str]:
    # The fake's own host and port, written without a scheme, and a host alone.
    host_port = fake.url.removeprefix("http://")
    return [host_port, "localhost:" + host_port.rsplit(":", 1)[1], "localhost"]


@pytest.mark.parametrize("model", ["reducto", "gemini"])
def test_a_base_url_without_a_scheme_is_never_sent_as_plain_http(fake, model):
    fake.route("POST", "/upload", Reply(body={"file_id": "f-1"}))
    for base in _schemeless(fake):
        with pytest.raises(_core.CoreError) as info:
            _core.parse(reducto_request(fake, model=model, base_url=base))
        error = error_of(info)
        assert error["kind"] == "network", error
        assert error["retryable"] is True
        assert error["message"].startswith(f"invalid URL {base}/"), error["message"]
    assert fake.paths() == []  # the key never left


def test_a_job_handles_base_url_without_a_scheme_is_never_sent_as_plain_http(fake, needs_reducto):
    fake.route("GET", "/job/j1", Reply(body={"status": "Pending"}))
    for base in _schemeless(fake):
        job = {"provider": "reducto", "model": "reducto/standard", "job_id": "j1",
               "submitted_at": "2026-01-01T00:00:00Z", "base_url": base}
        with pytest.raises(_core.CoreError) as info:
            _core.retrieve(job, {"api_key": "test-key", "max_retries": 0})
        error = error_of(info)
        assert error["kind"] == "network", error
        assert error["message"].startswith(f"invalid URL {base}/job/j1: "), error["message"]
    assert fake.paths() == []
