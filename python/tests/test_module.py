"""The module object, its function table and the call boundary."""

import ast
import importlib
import inspect
import os
import pathlib
import re
import subprocess
import sys

import pytest

import vantorel
from vantorel import _core

Router = _core.Router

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
    assert _core.modes.__doc__ == "The known modes, in order."
    # The text signature stays out of the help text and keeps every parameter.
    assert _core.retrieve.__doc__.startswith("Check a submitted job once")
    assert str(inspect.signature(_core.score)) == (
        "(prediction, truth, case_insensitive=True, strip_markdown=True, strip_punctuation=False)"
    )
    assert str(inspect.signature(Router)) == (
        "(models, mode='parse', strategy='ordered', fallback_on=None)"
    )


ROUTER_METHODS = ["models", "mode", "plan", "parse", "aparse", "ocr", "aocr", "extract",
                  "aextract", "stats"]
# Names of the code behind the module, which mean nothing to a user.
INTERNAL = re.compile(
    r"::|\b(DocumentRequest|ExtractRequest|ParseResponse|TextResponse|"
    r"ExtractResponse|JobHandle|JobStatus|RetrieveOptions|WebhookResult|OcrPage|TextSpan)\b|\[`"
)


def documented():
    yield "module", _core
    yield "CoreError", _core.CoreError
    yield "Router", Router
    for name in FUNCTIONS:
        yield name, getattr(_core, name)
    for name in ROUTER_METHODS:
        yield f"Router.{name}", getattr(Router, name)


def test_every_public_name_has_help_in_users_words():
    for name, obj in documented():
        doc = obj.__doc__
        assert doc and len(doc.strip()) > 20 or name == "modes", name
        assert not INTERNAL.search(doc), (name, INTERNAL.search(doc).group(0))
        assert "--\n" not in doc, name
    # The request keys a user must know are named where parse is explained.
    for key in ["input", "model", "pages", "language", "output", "output_format",
                "provider_options", "include_raw", "timeout_secs", "max_retries", "api_key",
                "base_url", "webhook_url", "metadata", "300", "ignored"]:
        assert key in _core.parse.__doc__, key


def test_stub_matches_the_module():
    # The type stubs are checked against the built module, as a user's type
    # checker would see them.
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "vantorel._core"],
        capture_output=True, text=True, env=env, timeout=300,
        cwd=pathlib.Path(_core.__file__).parent.parent,
    )
    assert done.returncode == 0, done.stdout + done.stderr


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
