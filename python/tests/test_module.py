"""The module object, its function table and the call boundary."""

import ast
import importlib
import inspect
import pathlib
import sys

import pytest

import vantorel
from vantorel import _core

FUNCTIONS = [
    "parse", "aparse", "ocr", "aocr", "extract", "aextract", "submit", "asubmit",
    "retrieve", "aretrieve", "parse_webhook", "output_formats", "validate_output_format",
    "render_parse", "render_extract", "list_models", "modes", "providers",
    "pricing", "set_pricing", "reset_pricing", "estimate_cost", "resolve_model",
    "score", "normalize_text", "markdown_to_text", "init_logging",
]


def test_module_object():
    assert len(FUNCTIONS) == 27
    assert _core.__all__ == ["__version__", "CoreError", "Router", *FUNCTIONS]
    assert _core.__version__ == "0.1.6"
    assert _core.__doc__ == ""
    assert _core.__name__ == "vantorel._core"
    for name in FUNCTIONS:
        assert getattr(_core, name).__module__ == "vantorel._core"
    assert vantorel.__all__ == _core.__all__
    assert vantorel.parse is _core.parse


def test_core_error_type():
    assert _core.CoreError.__qualname__ == "CoreError"
    assert _core.CoreError.__module__ == "_core"
    assert _core.CoreError.__bases__ == (Exception,)


def test_signatures_and_docs():
    sig = inspect.signature(_core.parse)
    assert list(sig.parameters) == ["request", "data"]
    assert sig.parameters["data"].default is None
    assert str(inspect.signature(_core.set_pricing)) == "(prices, mode='parse')"
    assert str(inspect.signature(_core.estimate_cost)) == "(model, mode, pages)"
    assert _core.providers.__doc__ is None
    assert _core.modes.__doc__ == "The known modes, in order."
    assert _core.retrieve.__doc__ == (
        'Check a submitted job once. Returns `{"status": "pending"}` or\n'
        '`{"status": "succeeded", "result": <ParseResponse dict>}`; raises on a failed job.'
    )


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _core.parse(), "parse() missing 1 required positional argument: 'request'"),
        (
            lambda: _core.estimate_cost(),
            "estimate_cost() missing 3 required positional arguments: 'model', 'mode', and 'pages'",
        ),
        (
            lambda: _core.parse_webhook(),
            "parse_webhook() missing 2 required positional arguments: 'model' and 'payload'",
        ),
        (
            lambda: _core.estimate_cost("m", pages=1),
            "estimate_cost() missing 1 required positional argument: 'mode'",
        ),
        (
            lambda: _core.parse({}, None, 1),
            "parse() takes from 1 to 2 positional arguments but 3 were given",
        ),
        (
            lambda: _core.parse_webhook("a", {}, 1),
            "parse_webhook() takes 2 positional arguments but 3 were given",
        ),
        (
            lambda: _core.list_models(1, 2),
            "list_models() takes from 0 to 1 positional arguments but 2 were given",
        ),
        (lambda: _core.parse({}, colour=1), "parse() got an unexpected keyword argument 'colour'"),
        (
            lambda: _core.parse({}, request={}),
            "parse() got multiple values for argument 'request'",
        ),
    ],
)
def test_argument_matching(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize(
    "call, message, note",
    [
        (lambda: _core.parse("x"), "'str' object is not an instance of 'dict'", "request"),
        (lambda: _core.parse(None), "'None' is not an instance of 'dict'", "request"),
        (
            lambda: _core.parse({}, data=bytearray(b"x")),
            "'bytearray' object is not an instance of 'bytes'",
            "data",
        ),
        (lambda: _core.retrieve("x", 5), "'str' object is not an instance of 'dict'", "job"),
        (lambda: _core.retrieve({}, 5), "'int' object is not an instance of 'dict'", "options"),
        (lambda: _core.aparse([]), "'list' object is not an instance of 'dict'", "request"),
        (lambda: _core.resolve_model(3), "'int' object is not an instance of 'str'", "model"),
        (lambda: _core.init_logging(None), "'None' is not an instance of 'str'", "level"),
        (lambda: _core.parse_webhook(b"m", {}), "'bytes' object is not an instance of 'str'", "model"),
    ],
)
def test_type_mismatch_carries_note(call, message, note):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_mapping_that_is_not_a_dict_is_refused():
    from types import MappingProxyType

    with pytest.raises(TypeError, match="'mappingproxy' object is not an instance of 'dict'"):
        _core.parse(MappingProxyType({"model": "reducto"}))


def test_no_argument_functions_use_cpythons_check():
    with pytest.raises(TypeError, match=r"modes\(\) takes no arguments \(1 given\)"):
        _core.modes(1)


def test_second_import_shares_the_exception_type():
    first = _core.CoreError
    saved = sys.modules.pop("vantorel._core")
    try:
        again = importlib.import_module("vantorel._core")
        assert again is not saved
        assert again.CoreError is first
        assert again.parse is not saved.parse
        assert again.__all__ == saved.__all__
    finally:
        sys.modules["vantorel._core"] = saved


def test_stub_declares_exactly_the_public_names():
    stub = pathlib.Path(_core.__file__).with_name("_core.pyi")
    tree = ast.parse(stub.read_text())
    (stub_all,) = [
        ast.literal_eval(node.value)
        for node in tree.body
        if isinstance(node, ast.Assign) and node.targets[0].id == "__all__"
    ]
    assert stub_all == _core.__all__
    functions = {node.name for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert functions == set(FUNCTIONS)
    assert (pathlib.Path(vantorel.__file__).parent / "py.typed").exists()
