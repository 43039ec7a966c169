"""The module object, its function table and the call boundary."""

import ast
import importlib
import inspect
import json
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

# The help texts compiled into the module are fixed, word for word; None where
# a function has only its signature.
FIXED_HELP = {
    "parse": "Run a `parse`-mode request synchronously. `request` is a dict matching "
             "`DocumentRequest`; `data`\noptionally supplies the document bytes (avoids "
             "base64-encoding large files through the dict).",
    "aparse": "Async variant of [`parse`] returning an awaitable.",
    "ocr": "Run an `ocr`-mode request synchronously; returns a `TextResponse` dict "
           "(plain text + boxes).",
    "aocr": "Async variant of [`ocr`] returning an awaitable.",
    "extract": "Run an `extract`-mode request synchronously; returns an `ExtractResponse` dict.",
    "aextract": "Async variant of [`extract`] returning an awaitable.",
    "submit": "Start a `parse` job and return the job handle as a dict "
              "(see `vantorel_core::submit_parse`).",
    "asubmit": "Async variant of [`submit`].",
    "retrieve": 'Check a submitted job once. Returns `{"status": "pending"}` or\n'
                '`{"status": "succeeded", "result": <ParseResponse dict>}`; raises on a failed job.',
    "aretrieve": "Async variant of [`retrieve`].",
    "parse_webhook": 'Interpret a provider webhook body (no network). Returns '
                     '`{"job": <job dict> | None,\n"status": {"status": "pending" | '
                     '"finished" | "succeeded" | "failed", "result": ...}}`.',
    "output_formats": "Every value `output_format` accepts, in documentation order.\n\n"
                      "The SDK and CLI quote this list in their error messages, so it has "
                      "exactly one source.",
    "validate_output_format": "Fail fast on an unknown `output_format`, before any provider call.",
    "render_parse": "Render an already-computed unified `ParseResponse` dict in a provider's "
                    "native JSON shape.\n\nThe rendering itself lives in "
                    "`vantorel_core::compat`; this only bridges dict <-> struct so the\n"
                    "Python package never has to know a vendor's payload layout.",
    "render_extract": "Render an already-computed unified `ExtractResponse` dict in a "
                      "provider's native JSON shape.",
    "list_models": "All fully-qualified model names, optionally restricted to the ones "
                   "serving `mode`.",
    "modes": "The known modes, in order.",
    "providers": None,
    "pricing": None,
    "set_pricing": None,
    "reset_pricing": None,
    "estimate_cost": None,
    "resolve_model": 'Validate and canonicalise a model string ("reducto" -> "reducto/standard"). '
                     'With `mode`, the\nmodel must support it and a bare provider resolves to '
                     'its default model for that mode.',
    "score": "Benchmark metrics between a prediction and ground truth.",
    "normalize_text": None,
    "markdown_to_text": None,
    "init_logging": 'Enable core tracing output to stderr at the given level '
                    '(e.g. "info", "debug").',
}


def compiled_help():
    yield "module", _core, ""
    yield "CoreError", _core.CoreError, "Raised by the core; args[0] is a JSON-encoded error."
    yield "Router", Router, (
        "Multi-model router with fallbacks. All models must support the router's mode.")
    for name in FUNCTIONS:
        yield name, getattr(_core, name), FIXED_HELP[name]
    # A method's documentation is only its text signature.
    for name in ROUTER_METHODS:
        yield f"Router.{name}", getattr(Router, name), None


def test_compiled_help_texts_are_fixed():
    assert list(FIXED_HELP) == FUNCTIONS
    wrong = [(name, obj.__doc__, text) for name, obj, text in compiled_help()
             if obj.__doc__ != text]
    assert not wrong


# Names of the code behind the module, which mean nothing to a user.
INTERNAL = re.compile(
    r"::|\b(DocumentRequest|ExtractRequest|ParseResponse|TextResponse|"
    r"ExtractResponse|JobHandle|JobStatus|RetrieveOptions|WebhookResult|OcrPage|TextSpan)\b|\[`"
)


def stub_help():
    """The help users read: the package docstring, and the stub's docstrings,
    which editors and type checkers show."""
    stub = ast.parse(pathlib.Path(_core.__file__).with_name("_core.pyi").read_text())
    top = {node.name: node for node in stub.body
           if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    methods = {node.name: node for node in top["Router"].body
               if isinstance(node, ast.FunctionDef)}
    yield "package", vantorel.__doc__
    yield "CoreError", ast.get_docstring(top["CoreError"])
    yield "Router", ast.get_docstring(top["Router"])
    for name in FUNCTIONS:
        yield name, ast.get_docstring(top[name])
    for name in ROUTER_METHODS:
        yield f"Router.{name}", ast.get_docstring(methods[name])


def test_every_public_name_has_help_in_users_words():
    docs = dict(stub_help())
    for name, doc in docs.items():
        assert doc and len(doc.strip()) > 20 or name == "modes", name
        assert not INTERNAL.search(doc), (name, INTERNAL.search(doc).group(0))
    # The request keys a user must know are named where parse is explained.
    for key in ["input", "model", "pages", "language", "output", "output_format",
                "provider_options", "include_raw", "timeout_secs", "max_retries", "api_key",
                "base_url", "webhook_url", "metadata", "300", "ignored"]:
        assert key in docs["parse"], key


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


def mypy_errors(files, tmp_path):
    env = dict(os.environ, MYPYPATH=str(pathlib.Path(vantorel.__file__).parent.parent))
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", os.devnull,
         "--no-error-summary", *map(str, files)],
        capture_output=True, text=True, env=env, timeout=300, cwd=tmp_path,
    )
    assert done.returncode in (0, 1) and not done.stderr, done.stdout + done.stderr
    found = re.findall(r"^(.+?):(\d+): error: ", done.stdout, re.M)
    return [(pathlib.Path(f).name, int(n)) for f, n in found], done.stdout


def pyright_errors(files, tmp_path):
    # basedpyright bundles pyright and node, so nothing is fetched. Strict
    # mode, as a user's strict project sees the package, private names too.
    config = tmp_path / "pyrightconfig.json"
    config.write_text(json.dumps({
        "typeCheckingMode": "strict",
        "pythonVersion": "3.11",
        "extraPaths": [str(pathlib.Path(vantorel.__file__).parent.parent)],
        "include": [str(f) for f in files],
    }))
    done = subprocess.run(
        [sys.executable, "-m", "basedpyright", "--outputjson", "--project", str(config),
         "--pythonpath", sys.executable],
        capture_output=True, text=True, timeout=300, cwd=tmp_path,
    )
    assert done.returncode in (0, 1), done.stdout + done.stderr
    report = json.loads(done.stdout)
    assert report["summary"]["filesAnalyzed"] == len(files), done.stdout
    found = [(pathlib.Path(d["file"]).name, d["range"]["start"]["line"] + 1)
             for d in report["generalDiagnostics"] if d["severity"] == "error"]
    return found, done.stdout


@pytest.mark.parametrize("checker", [mypy_errors, pyright_errors], ids=["mypy", "pyright"])
def test_stub_accepts_the_readme_flows_and_refuses_misuse(checker, tmp_path):
    # A user's checker sees the package the tests import. The README's flows
    # pass results, handles and requests back in and must check clean; each
    # misuse fails at run time and must be refused on exactly its marked line.
    here = pathlib.Path(__file__).with_name("typecheck")
    flows, misuse = here / "readme_flows.py", here / "misuse.py"
    errors, output = checker([flows, misuse], tmp_path)
    elsewhere = [e for e in errors if e[0] != misuse.name]
    assert not elsewhere, output
    marked = [n for n, line in enumerate(misuse.read_text().splitlines(), 1)
              if "# rejected" in line]
    assert sorted({line for _, line in errors}) == marked, output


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
