"""parse_webhook: payload conversion, the providers' parsers, the result dict."""

import json
from dataclasses import dataclass

import pytest

from vantorel import _core


def error_of(info) -> dict:
    return json.loads(info.value.args[0])


@pytest.mark.parametrize(
    "payload, reason",
    [
        (b'{"job_id": "j"}', "invalid webhook payload: "),
        ({"n": 2**64}, "invalid webhook payload: JSON number out of range"),
        ({1: "x"}, "invalid webhook payload: dict keys must have type str"),
        ({"job": [{"ok": 1, (2,): 3}]}, "invalid webhook payload: dict keys must have type str"),
        ({"x": object()}, "invalid webhook payload: unsupported type"),
    ],
)
def test_payload_without_json_form_is_refused_before_the_model(payload, reason):
    # The model names no provider: the payload is converted first.
    with pytest.raises(ValueError) as info:
        _core.parse_webhook("nosuch", payload)
    assert str(info.value).startswith(reason)


def test_model_must_be_a_str():
    with pytest.raises(TypeError) as info:
        _core.parse_webhook(None, b"never looked at")
    assert info.value.__notes__ == ["while processing 'model'"]


def test_provider_without_job_api():
    with pytest.raises(_core.CoreError) as info:
        _core.parse_webhook("mistral", {"job_id": "j"})
    assert error_of(info)["kind"] == "unsupported_model"


def test_unknown_model():
    with pytest.raises(_core.CoreError) as info:
        _core.parse_webhook("nosuch", {})
    assert error_of(info)["kind"] == "unsupported_model"


def test_zorvane_sends_no_webhooks():
    with pytest.raises(_core.CoreError) as info:
        _core.parse_webhook("zorvane", {})
    error = error_of(info)
    assert error["kind"] == "input"
    assert error["provider"] == "zorvane"
    assert error["message"] == "zorvane sends no webhooks; poll the job with retrieve_parse"


@dataclass
class Body:
    job_id: str
    status: str


@pytest.mark.parametrize(
    "payload, status",
    [
        ({"job_id": "j-1", "status": "Completed", "big": 2**64 - 1, "low": -(2**63)}, "finished"),
        ({"job_id": "j-1", "status": "completed", "x": float("nan")}, "pending"),
        (Body("j-1", "Failed"), "finished"),
    ],
)
def test_reducto_bodies(needs_reducto, payload, status):
    result = _core.parse_webhook(" Reducto ", payload)
    assert list(result) == ["job", "status"]
    assert result["status"] == {"status": status}
    job = result["job"]
    assert job["provider"] == "reducto" and job["job_id"] == "j-1"
    assert job["model"] == "reducto/standard"


@pytest.mark.parametrize(
    "payload",
    [
        ({"job_id": "j"},),  # a tuple reaches the parser as an array
        '{"job_id": "j"}',  # text is not decoded as JSON
        {"job_id": ""},
    ],
)
def test_reducto_refuses_bodies_without_job_id(needs_reducto, payload):
    with pytest.raises(_core.CoreError) as info:
        _core.parse_webhook("reducto", payload)
    error = error_of(info)
    assert error["kind"] == "input"
    assert error["message"] == "reducto webhook payload has no job_id"
