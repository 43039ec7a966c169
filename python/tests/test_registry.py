"""Registry, model resolution and the price table."""

import json
from collections import OrderedDict

import pytest

from vantorel import _core


def core_error(info) -> dict:
    (payload,) = info.value.args
    return json.loads(payload)


@pytest.fixture(autouse=True)
def _fresh_prices():
    _core.reset_pricing()
    yield
    _core.reset_pricing()


def test_modes_is_a_new_list_each_time():
    first = _core.modes()
    assert first == ["parse", "ocr", "extract"]
    first.append("x")
    assert _core.modes() == ["parse", "ocr", "extract"]


def test_providers():
    providers = _core.providers()
    assert len(providers) == 20
    assert [p["name"] for p in providers][:3] == ["reducto", "extend", "llamaparse"]
    assert sum(len(p["models"]) for p in providers) == 79
    by_name = {p["name"]: p for p in providers}
    assert by_name["tesseract"]["env_var"] == "" and by_name["tesseract"]["base_url"] == ""
    assert by_name["paddleocr"]["env_var"] == ""
    assert {n for n, p in by_name.items() if p["self_hosted"]} == {
        "vllm", "docling", "tesseract", "paddleocr",
    }
    assert list(providers[0]) == [
        "name", "display_name", "env_var", "base_url", "docs", "self_hosted", "models",
    ]
    model = by_name["tesseract"]["models"][0]
    assert list(model) == ["provider", "model", "description", "default", "modes"]
    assert model["provider"] == "tesseract" and model["modes"] == ["ocr", "parse"]
    assert all(v is not None for p in providers for v in p.values())
    providers[0]["name"] = "changed"
    assert _core.providers()[0]["name"] == "reducto"


def test_list_models():
    assert len(_core.list_models()) == 79
    assert _core.list_models(None) == _core.list_models()
    assert [len(_core.list_models(m)) for m in ("parse", "ocr", "extract")] == [67, 69, 39]
    assert _core.list_models("  TEXT ") == _core.list_models("ocr")
    assert _core.list_models()[0] == "reducto/standard"
    with pytest.raises(_core.CoreError) as info:
        _core.list_models(" PDF ")
    assert core_error(info) == {
        "kind": "input",
        "message": "unknown mode 'pdf' (parse | ocr | extract)",
        "provider": None,
        "status_code": None,
        "job_id": None,
        "retryable": False,
    }


@pytest.mark.parametrize(
    "args, expected",
    [
        (("reducto",), "reducto/standard"),
        ((" REDUCTO / Standard ",), "reducto/standard"),
        (("reducto", "extract"), "reducto/extract"),
        (("reducto", None), "reducto/standard"),
        (("claude",), None),  # an alias resolves to anthropic's default
    ],
)
def test_resolve_model(args, expected):
    got = _core.resolve_model(*args)
    if expected is None:
        assert got.startswith("anthropic/")
    else:
        assert got == expected


@pytest.mark.parametrize(
    "args, kind, message",
    [
        (("  ",), "unsupported_model", "model must not be empty"),
        (("nosuch",), "unsupported_model", "unknown provider 'nosuch'. Known providers: "),
        (("reducto", "pdf"), "input", "unknown mode 'pdf' (parse | ocr | extract)"),
        # The mode is checked before the model is looked at.
        (("", "pdf"), "input", "unknown mode 'pdf' (parse | ocr | extract)"),
    ],
)
def test_resolve_model_errors(args, kind, message):
    with pytest.raises(_core.CoreError) as info:
        _core.resolve_model(*args)
    error = core_error(info)
    assert error["kind"] == kind
    assert error["message"].startswith(message)


def test_pricing_snapshot():
    table = _core.pricing()
    assert list(table) == sorted(table, key=lambda k: k.encode())
    entry = table["reducto/standard"]
    assert isinstance(entry["parse"], float)
    assert list(entry) == [k for k in ("parse", "ocr", "extract", "source", "updated") if k in entry]
    price = entry["parse"]
    table["reducto/standard"]["parse"] = 99.0
    del table["reducto/r-1"]
    assert _core.pricing()["reducto/standard"]["parse"] == price != 99.0
    assert "reducto/r-1" in _core.pricing()


def test_estimate_cost():
    price = _core.pricing()["reducto/standard"]["parse"]
    assert _core.estimate_cost("reducto/standard", "parse", 10) == pytest.approx(10 * price)
    assert _core.estimate_cost("reducto/standard", "parse", 0) == 0.0
    assert _core.estimate_cost("reducto", "parse", 10) is None  # no resolution
    assert _core.estimate_cost("reducto/standard", "extract", 1) is None
    assert _core.estimate_cost("reducto/standard", "parse", True) == pytest.approx(price)
    assert _core.estimate_cost("reducto/standard", "parse", 2**32 - 1) is not None


@pytest.mark.parametrize(
    "pages, error, message",
    [
        (-1, OverflowError, "out of range integral type conversion attempted"),
        (2**32, OverflowError, "out of range integral type conversion attempted"),
        (2**64, OverflowError, None),
        (1.5, TypeError, None),
        ("3", TypeError, None),
    ],
)
def test_estimate_cost_page_count(pages, error, message):
    with pytest.raises(error) as info:
        _core.estimate_cost("reducto/standard", "parse", pages)
    if message:
        assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'pages'"]


def test_estimate_cost_checks_mode_after_arguments():
    with pytest.raises(TypeError):
        _core.estimate_cost("reducto/standard", "pdf", "x")
    with pytest.raises(_core.CoreError):
        _core.estimate_cost("reducto/standard", "pdf", 1)
    with pytest.raises(TypeError, match="'None' is not an instance of 'str'"):
        _core.estimate_cost("reducto/standard", None, 1)


def test_set_pricing_new_entry_and_reset():
    _core.set_pricing({"acme/fast": 0.25})
    assert _core.pricing()["acme/fast"] == {"parse": 0.25, "source": "user"}
    assert _core.estimate_cost("acme/fast", "parse", 2) == 0.5
    assert _core.estimate_cost("acme/fast", "extract", 2) is None
    _core.reset_pricing()
    assert "acme/fast" not in _core.pricing()


def test_set_pricing_changes_one_mode_only():
    before = _core.pricing()["reducto/standard"]
    _core.set_pricing(OrderedDict([("reducto/standard", 0.5)]), mode="ocr")
    after = _core.pricing()["reducto/standard"]
    assert after["ocr"] == 0.5 and after["source"] == "user"
    assert after["parse"] == before["parse"]
    assert after.get("updated") == before.get("updated")


def test_set_pricing_takes_values_unchanged_and_ids_exactly():
    _core.set_pricing({"Acme/Fast ": -1, "nan/x": float("nan")}, "extract")
    table = _core.pricing()
    assert table["Acme/Fast "]["extract"] == -1.0
    assert table["nan/x"]["extract"] != table["nan/x"]["extract"]


@pytest.mark.parametrize(
    "args, error",
    [
        (({"reducto/standard": "1"},), TypeError),
        (({"reducto/standard": 1.0, 5: 1.0},), TypeError),
        (({}, "pdf"), _core.CoreError),
        (({"reducto/standard": 1.0}, None), TypeError),
        (([("reducto/standard", 1.0)],), TypeError),
    ],
)
def test_set_pricing_refusals_leave_the_table(args, error):
    before = _core.pricing()
    with pytest.raises(error) as info:
        _core.set_pricing(*args)
    if error is TypeError:
        assert info.value.__notes__ in (["while processing 'prices'"], ["while processing 'mode'"])
    assert _core.pricing() == before
