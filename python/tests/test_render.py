"""The output-format names, and unified results handed back to be rendered
in their own shape or a vendor's."""

import collections
import collections.abc
import copy
import dataclasses
import inspect
import json
import math
import pathlib
import types

import pytest

from vantorel import _core
from conftest import reducto_request
from fakes.server import Reply, reducto_parse_reply, script_reducto_parse

GOLDEN = pathlib.Path(__file__).resolve().parents[2] / "core" / "tests" / "data" / "render"
FORMATS = ["vantorel", "reducto", "extend", "llamaparse"]
NAN = float("nan")

BLOCK_TYPES = ("`text`, `title`, `section_header`, `list`, `table`, `figure`, `header`, "
               "`footer`, `footnote`, `caption`, `formula`, `other`")


def golden(name):
    return json.loads((GOLDEN / name).read_text())


def same(a, b, path=""):
    """Equal, with ints and floats (and bools) told apart and NaN equal to
    NaN; dict key order is not compared."""
    assert type(a) is type(b), f"{path}: {a!r} vs {b!r}"
    if isinstance(a, dict):
        assert set(a) == set(b), f"{path}: keys {sorted(a)} vs {sorted(b)}"
        for k in a:
            same(a[k], b[k], f"{path}/{k}")
    elif isinstance(a, list):
        assert len(a) == len(b), f"{path}: {len(a)} vs {len(b)} elements"
        for i, (x, y) in enumerate(zip(a, b)):
            same(x, y, f"{path}/{i}")
    elif isinstance(a, float) and math.isnan(a):
        assert math.isnan(b), f"{path}: {a!r} vs {b!r}"
    else:
        assert a == b, f"{path}: {a!r} vs {b!r}"


def assert_keys_sorted(value, path=""):
    if isinstance(value, dict):
        assert list(value) == sorted(value), f"{path}: {list(value)}"
        for k, v in value.items():
            assert_keys_sorted(v, f"{path}/{k}")
    elif isinstance(value, list):
        for i, v in enumerate(value):
            assert_keys_sorted(v, f"{path}/{i}")


def value_error(call):
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError and len(info.value.args) == 1
    return info.value.args[0]


def core_error(call):
    with pytest.raises(_core.CoreError) as info:
        call()
    (payload,) = info.value.args
    return json.loads(payload)


def nested(levels, inner=1):
    for _ in range(levels):
        inner = [inner]
    return inner


def bbox(x0, y0, x1, y1):
    return {"x0": x0, "y0": y0, "x1": x1, "y1": y1}


# A four-page result: a sized page with a title, text and a box-less table;
# an empty page with only a width (and no `blocks` key); a page with a NaN
# confidence, an inverted box and a block with nothing optional; a page with
# no size whose block claims another page number. Sizes and boxes given as
# ints must come out as floats.
SAMPLE_PARSE = {
    "id": "0b7f3c2e-5a41-4d8e-9c3a-2f6e8d1b4a70",
    "provider": "reducto",
    "model": "reducto/standard",
    "provider_job_id": "job-42",
    "pages": [
        {
            "page_number": 1, "width": 612, "height": 792,
            "markdown": "# Title\n\nHello world\n\n| a | b |\n|---|---|\n| 1 | 2 |",
            "text": "Title\nHello world\na b\n1 2",
            "blocks": [
                {"type": "title", "content": "# Title", "text": "Title",
                 "bbox": bbox(0.1, 0.2, 0.5, 0.4), "confidence": 0.9, "page_number": 1},
                {"type": "text", "content": "Hello world", "text": "Hello world",
                 "bbox": bbox(0.25, 0.5, 0.75, 0.625), "confidence": 0.8, "page_number": 1},
                {"type": "table", "content": "| a | b |\n|---|---|\n| 1 | 2 |",
                 "confidence": 0.7, "page_number": 1},
            ],
        },
        {"page_number": 2, "width": 612, "markdown": "", "text": ""},
        {
            "page_number": 3, "width": 400, "height": 800,
            "markdown": "## Details\n\n- item one\n\nFigure 1: chart\n\nPage 3",
            "text": "Details\nitem one\nFigure 1: chart\nPage 3",
            "blocks": [
                {"type": "section_header", "content": "## Details", "text": "Details",
                 "bbox": bbox(0.25, 0.125, 0.75, 0.25), "confidence": NAN, "page_number": 3},
                {"type": "list", "content": "- item one", "bbox": bbox(0.5, 0.5, 0.25, 0.75),
                 "confidence": 0.79, "page_number": 3},
                {"type": "caption", "content": "Figure 1: chart", "text": "Figure 1: chart",
                 "page_number": 3},
                {"type": "footer", "content": "Page 3", "text": "Page 3",
                 "bbox": bbox(0, 0.9375, 1, 1), "confidence": 1.0, "page_number": 3},
            ],
        },
        {
            "page_number": 4, "markdown": "HEAD", "text": "HEAD",
            "blocks": [{"type": "header", "content": "HEAD", "text": "HEAD",
                        "bbox": bbox(0.125, 0.25, 0.5, 0.375), "confidence": 0.6,
                        "page_number": 9}],
        },
    ],
    "markdown": "# Title\n\nHello world",
    "text": "Title\nHello world",
    "usage": {"pages": 4, "credits": 2.5, "provider_cost_usd": 0.04},
    "cost_usd": 0.04,
    "latency_ms": 1234,
    "created_at": "2026-03-05T14:07:09.042Z",
    "metadata": {"source": {"tags": ["a", "b"], "batch": 7}, "llamaparse_cache_hit": True},
    "raw": {"result": {"pages": 4}, "ok": True},
}

# Nested data with an array, escaped member names and a null; fields that
# cite nested values, an array element, a path that matches nothing, a NaN
# confidence, and two paths that differ only in their leading slash.
SAMPLE_EXTRACT = {
    "id": "5d2e9a10-7c3b-4f61-8a24-e0b9c6d71f35",
    "provider": "extend",
    "model": "extend/extract",
    "provider_job_id": "ext-99",
    "data": {
        "invoice": {"number": "INV-7", "total": 42.0, "currency": "EUR"},
        "line_items": [{"amount": 10, "description": "Widget"},
                       {"amount": 32.5, "description": "Gadget"}],
        "a/b": "slash", "m~n": "tilde", "notes": None,
    },
    "fields": {
        "notes": {"confidence": 0.3, "citations": [{"page_number": 1, "text": "n/a"}]},
        "/notes": {"confidence": 0.2},
        "/missing": {"confidence": 0.99, "citations": [{"page_number": 1, "text": "?"}]},
        "/m~0n": {"confidence": NAN,
                  "citations": [{"page_number": 1, "bbox": bbox(0, 0, 0.5, 0.5), "text": "tilde"}]},
        "/line_items/1/amount": {"confidence": 0.79, "citations": [
            {"page_number": 2, "text": "32.50"},
            {"page_number": 2, "bbox": bbox(0.5, 0.25, 0.75, 0.5)},
        ]},
        "/line_items/01": {"confidence": 0.5},
        "/invoice/total": {"confidence": 0.93,
                           "citations": [{"page_number": 1, "bbox": bbox(1, 2, 4, 6), "text": "42.00"}]},
        "/invoice": {"confidence": 0.9},
        "/a~1b": {"citations": [{"page_number": 3}]},
    },
    "usage": {"pages": 3, "credits": 1.5},
    "cost_usd": 0.12,
    "latency_ms": 2500,
    "created_at": "2026-03-05T14:08:00.000Z",
    "metadata": {"run": {"by": "test", "depth": [1, [2, [3]]]}},
}

MIN_PARSE = {"id": "", "provider": "", "model": "", "pages": [], "markdown": "", "text": "",
             "usage": {"pages": 0}, "latency_ms": 0, "created_at": ""}
MIN_EXTRACT = {"id": "x", "provider": "p", "model": "p/m", "data": {"a": 1},
               "usage": {"pages": 1}, "latency_ms": 5, "created_at": "t"}
PAGE = {"page_number": 1, "markdown": "m", "text": "t"}
BLOCK = {"type": "text", "content": "c", "page_number": 1}


def with_(base, **keys):
    return {**base, **keys}


def without(base, *names):
    return {k: v for k, v in base.items() if k not in names}


def with_page(**keys):
    return with_(MIN_PARSE, pages=[with_(PAGE, **keys)])


def with_block(**keys):
    return with_page(blocks=[with_(BLOCK, **keys)])


def with_citation(citation):
    return with_(MIN_EXTRACT, fields={"/a": {"citations": [citation]}})


def unified_parse(response):
    return _core.render_parse(response, "vantorel")


def unified_extract(response):
    return _core.render_extract(response, "vantorel")


# ---- Format names --------------------------------------------------------------------


def test_signatures_and_help():
    assert str(inspect.signature(_core.render_parse)) == "(response, format)"
    assert str(inspect.signature(_core.render_extract)) == "(response, format)"
    assert str(inspect.signature(_core.validate_output_format)) == "(format)"
    assert str(inspect.signature(_core.output_formats)) == "()"
    assert _core.validate_output_format.__doc__ == (
        "Fail fast on an unknown `output_format`, before any provider call.")
    assert _core.output_formats.__doc__.startswith("Every value `output_format` accepts")
    with pytest.raises(TypeError, match=r"^render_parse\(\) takes 2 positional arguments but 3 "
                                        r"were given$"):
        _core.render_parse({}, "x", 1)
    with pytest.raises(TypeError):
        _core.output_formats(1)


def test_output_formats_is_a_fresh_list_each_call():
    formats = _core.output_formats()
    assert formats == FORMATS
    formats.append("mine")
    assert _core.output_formats() == FORMATS


@pytest.mark.parametrize("text, name", [
    ("vantorel", "vantorel"), ("Unified", "vantorel"), ("NATIVE", "vantorel"),
    (" Reducto\t", "reducto"), ("EXTEND", "extend"), (" llama-parse ", "llamaparse"),
    (" LLAMA-Index ", "llamaparse"), ("llama", "llamaparse"), ("LlamaIndex", "llamaparse"),
])
def test_validate_output_format_gives_the_canonical_name(text, name):
    assert _core.validate_output_format(text) == name
    assert _core.validate_output_format(format=text) == name


@pytest.mark.parametrize("text, shown", [
    ("llama parse", "llama parse"), ("Foo-Bar", "foo_bar"), ("", ""), (" JSON ", "json"),
])
def test_unknown_output_format_is_a_core_error(text, shown):
    assert core_error(lambda: _core.validate_output_format(text)) == {
        "kind": "input",
        "message": f"unknown output_format '{shown}' (vantorel | reducto | extend | llamaparse)",
        "provider": None, "status_code": None, "job_id": None, "retryable": False,
    }


def test_format_must_be_a_str():
    with pytest.raises(TypeError) as info:
        _core.validate_output_format(3)
    assert str(info.value) == "'int' object is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'format'"]
    with pytest.raises(TypeError) as info:
        _core.render_parse(MIN_PARSE, None)
    assert str(info.value) == "'None' is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'format'"]


# ---- Golden shapes -------------------------------------------------------------------
# The same results and fixtures as the core's own rendering tests, here read
# from dicts first.


@pytest.mark.parametrize("fmt", FORMATS)
def test_parse_renders_the_golden_shape(fmt):
    response = copy.deepcopy(SAMPLE_PARSE)
    rendered = _core.render_parse(response, fmt)
    same(rendered, golden(f"parse_{fmt}.json"))
    assert_keys_sorted(rendered)
    same(response, SAMPLE_PARSE)  # the dict is not changed


@pytest.mark.parametrize("fmt", FORMATS)
def test_extract_renders_the_golden_shape(fmt):
    expected = golden(f"extract_{fmt}.json")
    # The fixture's result holds a raw JSON null, which a dict cannot carry:
    # None means no raw.
    expected.pop("raw", None)
    response = copy.deepcopy(SAMPLE_EXTRACT)
    rendered = _core.render_extract(response, fmt)
    same(rendered, expected)
    assert_keys_sorted(rendered)
    same(response, SAMPLE_EXTRACT)


def test_nested_records_may_be_any_mapping_or_dataclass():
    @dataclasses.dataclass
    class Box:
        x0: float
        y0: float
        x1: float
        y1: float

    class Frozen(collections.abc.Mapping):
        def __init__(self, d):
            self._d = d

        def __getitem__(self, k):
            return self._d[k]

        def __iter__(self):
            return iter(self._d)

        def __len__(self):
            return len(self._d)

    response = copy.deepcopy(SAMPLE_PARSE)
    response["usage"] = types.MappingProxyType(response["usage"])
    page = response["pages"][0]
    response["pages"] = tuple(response["pages"])
    page["blocks"][0]["bbox"] = Box(0.1, 0.2, 0.5, 0.4)
    page["blocks"][1] = Frozen(page["blocks"][1])
    page["blocks"][2]["type"] = {"table": 1}
    response = collections.OrderedDict(response)
    same(_core.render_parse(response, "reducto"), golden("parse_reducto.json"))


# ---- Results of the service go back unchanged ------------------------------------


def test_a_parse_result_renders_back_to_itself(fake, needs_reducto):
    script_reducto_parse(fake, reducto_parse_reply(pages=2, blocks=3, job_id="job-5"))
    result = _core.parse(reducto_request(fake, include_raw=True,
                                         metadata={"b": [1, {"z": None, "y": 2.5}], "a": "x"}))
    assert "raw" in result and "metadata" in result and "bbox" in result["pages"][1]["blocks"][2]
    kept = copy.deepcopy(result)
    rendered = unified_parse(result)
    assert rendered == result
    same(rendered, result)
    assert_keys_sorted(rendered)
    same(result, kept)
    for fmt in FORMATS[1:]:
        assert isinstance(_core.render_parse(result, fmt), dict)


def test_an_extract_result_renders_back_to_itself(fake, needs_reducto):
    fake.route("POST", "/upload", Reply(body={"file_id": "file-1"}))
    fake.route("POST", "/extract", Reply(body={
        "job_id": "ex-1",
        "usage": {"num_pages": 2, "credits": 3.0},
        "result": [{"total": {"value": 5, "citations": [
            {"content": "5", "confidence": "high",
             "bbox": {"left": 0.1, "top": 0.2, "width": 0.3, "height": 0.4, "page": 2}}]},
            "name": {"value": "ACME", "citations": []}}],
    }))
    request = reducto_request(fake, schema={"type": "object"}, citations=True, include_raw=True)
    result = _core.extract(request)
    assert result["fields"]["/total"]["citations"][0]["bbox"]
    kept = copy.deepcopy(result)
    rendered = unified_extract(result)
    assert rendered == result
    same(rendered, result)
    same(result, kept)
    for fmt in FORMATS[1:]:
        assert isinstance(_core.render_extract(result, fmt), dict)


# ---- Arguments -----------------------------------------------------------------------


@pytest.mark.parametrize("render", [_core.render_parse, _core.render_extract])
def test_response_must_be_a_dict_and_is_checked_first(render):
    for response in ([], types.MappingProxyType(dict(MIN_PARSE)), None):
        with pytest.raises(TypeError) as info:
            render(response, 7)
        assert info.value.__notes__ == ["while processing 'response'"]
    with pytest.raises(TypeError, match="missing 2 required positional arguments: "
                                        "'response' and 'format'"):
        render()


def test_a_bad_response_is_reported_before_a_bad_format():
    assert value_error(lambda: _core.render_parse({}, "x")) == (
        "invalid parse response: missing field `id`")
    assert value_error(lambda: _core.render_extract({"id": "a"}, "nosuch")) == (
        "invalid extract response: missing field `provider`")
    assert core_error(lambda: _core.render_parse(MIN_PARSE, "x"))["kind"] == "input"


def test_a_dict_subclass_is_read_from_its_items():
    class Response(dict):
        def keys(self):
            raise AssertionError("not called")

    rendered = unified_parse(Response(MIN_PARSE))
    assert rendered["usage"] == {"pages": 0}


# ---- Reading a parse result: failures ------------------------------------------------


class RepeatedKeys(collections.abc.Mapping):
    """A mapping whose keys() names one key twice."""

    def __init__(self, d, repeated):
        self._d, self._repeated = d, repeated

    def __getitem__(self, k):
        return self._d[k]

    def __iter__(self):
        return iter([self._repeated, *self._d])

    def __len__(self):
        return len(self._d) + 1


class ClassRaises:
    """An object that cannot even be tested against an abstract class."""

    @property
    def __class__(self):
        raise RuntimeError("no class")


@pytest.mark.parametrize("response, reason", [
    ({}, "missing field `id`"),
    (without(MIN_PARSE, "usage", "latency_ms"), "missing field `usage`"),
    (without(MIN_PARSE, "created_at"), "missing field `created_at`"),
    (without(with_(MIN_PARSE, pages=5), "id"),
     "unexpected type: 'int' object is not an instance of 'Sequence'"),
    (with_(MIN_PARSE, id=None), "unexpected type: 'None' is not an instance of 'str'"),
    (with_(MIN_PARSE, model=b"m"), "unexpected type: 'bytes' object is not an instance of 'str'"),
    (with_(MIN_PARSE, text="\ud800"),
     "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: "
     "surrogates not allowed"),
    ({**MIN_PARSE, 1: "x"}, "dict keys must have type str"),
    (with_(MIN_PARSE, pages=[{**PAGE, 2: 0}]), "dict keys must have type str"),
    (with_page(blocks=[{**BLOCK, 3: 0}]), "dict keys must have type str"),
    (with_block(bbox={**bbox(0, 0, 1, 1), 4: 0}), "dict keys must have type str"),
    (with_(MIN_PARSE, usage={"pages": 1, 5: 0}), "dict keys must have type str"),
    (with_(MIN_PARSE, pages=[RepeatedKeys(PAGE, "text")]), "duplicate field `text`"),
    (with_(MIN_PARSE, usage=RepeatedKeys({"pages": 1}, "pages")), "duplicate field `pages`"),
    (with_(MIN_PARSE, pages=[{}]), "missing field `page_number`"),
    (with_page(blocks=[{}]), "missing field `type`"),
    (with_block(type=None, content=None), "expected either a str or dict for enum"),
    (with_(MIN_PARSE, usage={}), "missing field `pages`"),
    (with_page(page_number=-1), "OverflowError: out of range integral type conversion attempted"),
    (with_page(page_number=2**32), "OverflowError: out of range integral type conversion attempted"),
    (with_block(page_number=2**32), "OverflowError: out of range integral type conversion attempted"),
    (with_(MIN_PARSE, usage={"pages": -3}),
     "OverflowError: out of range integral type conversion attempted"),
    (with_page(page_number=1.0), "TypeError: 'float' object cannot be interpreted as an integer"),
    (with_page(page_number="1"), "TypeError: 'str' object cannot be interpreted as an integer"),
    (with_(MIN_PARSE, latency_ms=-5), "OverflowError: can't convert negative int to unsigned"),
    (with_(MIN_PARSE, cost_usd="1.5"), "TypeError: must be real number, not str"),
    (with_page(width=[1]), "TypeError: must be real number, not list"),
    (with_(MIN_PARSE, usage={"pages": 1, "credits": 10**400}),
     "OverflowError: int too large to convert to float"),
    (with_block(type="Table"), "unknown variant `Table`, expected one of " + BLOCK_TYPES),
    (with_block(type=" table"), "unknown variant ` table`, expected one of " + BLOCK_TYPES),
    (with_block(type={"table": 1, "list": 1}), "expected tagged enum dict to have exactly 1 key"),
    (with_block(type={}), "expected tagged enum dict to have exactly 1 key"),
    (with_block(type={1: "table"}), "dict keys must have type str"),
    (with_block(type={"tabel": None}), "unknown variant `tabel`, expected one of " + BLOCK_TYPES),
    (with_block(type=3), "expected either a str or dict for enum"),
    (with_block(type=None), "expected either a str or dict for enum"),
    (with_block(bbox={"x0": 0, "y0": 0, "x1": 1}), "missing field `y1`"),
    (with_block(bbox={**bbox(0, 0, 1, 1), "x0": None}), "TypeError: must be real number, not NoneType"),
    (with_block(bbox=[0, 0, 1, 1]), "unexpected type: 'list' object is not an instance of 'Mapping'"),
    (with_page(blocks=None), "unexpected type: 'None' is not an instance of 'Sequence'"),
    (with_page(blocks={"type": "text"}),
     "unexpected type: 'dict' object is not an instance of 'Sequence'"),
    (with_(MIN_PARSE, pages="x"), "unexpected type: 'str' object is not an instance of 'Mapping'"),
    (with_(MIN_PARSE, pages=[ClassRaises()]),
     "unexpected type: 'ClassRaises' object is not an instance of 'Mapping'"),
    (with_(MIN_PARSE, metadata=None), "unexpected type: 'None' is not an instance of 'Mapping'"),
    (with_(MIN_PARSE, metadata={1: 2}), "unexpected type: 'int' object is not an instance of 'str'"),
    (with_(MIN_PARSE, metadata={"a": b"x"}), "invalid type: byte array, expected any valid JSON value"),
    (with_(MIN_PARSE, metadata={"a": bytearray(b"x")}),
     "unexpected type: 'bytearray' object is not an instance of 'bytes'"),
    (with_(MIN_PARSE, metadata={"a": 2**64}), "JSON number out of range"),
    (with_(MIN_PARSE, metadata={"a": {"b": [object()]}}), "unsupported type object"),
    (with_(MIN_PARSE, raw={"ok": {1: 2}}), "unexpected type: 'int' object is not an instance of 'str'"),
])
def test_parse_response_reading_failures(response, reason, monkeypatch):
    monkeypatch.setattr("sys.unraisablehook", lambda _: None)
    assert value_error(lambda: unified_parse(response)) == "invalid parse response: " + reason


def test_a_mapping_test_that_raises_is_reported_as_unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr("sys.unraisablehook", seen.append)
    value_error(lambda: unified_parse(with_(MIN_PARSE, pages=[ClassRaises()])))
    assert [type(u.exc_value) for u in seen] == [RuntimeError]


# ---- Reading a parse result: what is accepted ----------------------------------------


def test_a_minimal_parse_result():
    assert unified_parse(MIN_PARSE) == {
        "created_at": "", "id": "", "latency_ms": 0, "markdown": "", "model": "", "pages": [],
        "provider": "", "text": "", "usage": {"pages": 0},
    }


@pytest.mark.parametrize("response, check", [
    (with_(MIN_PARSE, pages=""), lambda r: r["pages"] == []),
    (with_(MIN_PARSE, pages=(PAGE, PAGE)), lambda r: len(r["pages"]) == 2),
    (with_(MIN_PARSE, pages=[PAGE], markdown="other"),  # texts need not agree
     lambda r: r["markdown"] == "other" and r["pages"][0]["blocks"] == []),
    (with_page(page_number=True), lambda r: r["pages"][0]["page_number"] == 1),
    (with_page(page_number=0, extra=object()), lambda r: r["pages"][0]["page_number"] == 0),
    (with_block(type={"table": object()}), lambda r: r["pages"][0]["blocks"][0]["type"] == "table"),
    (with_block(bbox=None, text=None, confidence=None),
     lambda r: list(r["pages"][0]["blocks"][0]) == ["content", "page_number", "type"]),
    (with_block(confidence=NAN, bbox=bbox(True, 0, 1, 1)),
     lambda r: r["pages"][0]["blocks"][0]["confidence"] is None
     and r["pages"][0]["blocks"][0]["bbox"]["x0"] == 1.0),
    (with_(MIN_PARSE, latency_ms=2**64 - 1), lambda r: r["latency_ms"] == 2**64 - 1),
    (with_(MIN_PARSE, cost_usd=None, provider_job_id=None, raw=None),
     lambda r: not {"cost_usd", "provider_job_id", "raw"} & set(r)),
    (with_(MIN_PARSE, cost_usd=2), lambda r: type(r["cost_usd"]) is float),
    (with_(MIN_PARSE, created_at="not a date"), lambda r: r["created_at"] == "not a date"),
    (with_(MIN_PARSE, metadata={"b": 1, "a": None}),
     lambda r: list(r["metadata"].items()) == [("a", None), ("b", 1)]),
    (with_(MIN_PARSE, metadata={"inf": float("inf"), "neg": -2**63, "big": 2**64 - 1}),
     lambda r: r["metadata"] == {"big": 2**64 - 1, "inf": None, "neg": -2**63}),
    (with_(MIN_PARSE, raw=[1, 2.5, "s", None]), lambda r: r["raw"] == [1, 2.5, "s", None]),
    (with_(MIN_PARSE, raw=({"b": (1,)}, "x")), lambda r: r["raw"] == [{"b": [1]}, "x"]),
    ({**MIN_PARSE, "unknown": object(), "Id": 5}, lambda r: "unknown" not in r),
])
def test_parse_response_reading_accepts(response, check):
    assert check(unified_parse(response))


def test_blocks_may_be_a_set_of_records():
    @dataclasses.dataclass(frozen=True)
    class Block:
        type: str
        content: str
        page_number: int

    rendered = unified_parse(with_page(blocks={Block("figure", "img", 2)}))
    assert rendered["pages"][0]["blocks"] == [
        {"content": "img", "page_number": 2, "type": "figure"}]


# ---- Reading an extract result -------------------------------------------------------


@pytest.mark.parametrize("response, reason", [
    (without(MIN_EXTRACT, "usage"), "missing field `usage`"),
    (without(MIN_EXTRACT, "id", "usage"), "missing field `id`"),
    (without(MIN_EXTRACT, "data"), "missing field `data`"),
    (without(with_(MIN_EXTRACT, latency_ms=-1), "usage"),
     "OverflowError: can't convert negative int to unsigned"),
    (with_(MIN_EXTRACT, latency_ms=2**64), "OverflowError: int too big to convert"),
    ({**MIN_EXTRACT, 0: 0}, "dict keys must have type str"),
    (with_(MIN_EXTRACT, fields={1: {}}), "unexpected type: 'int' object is not an instance of 'str'"),
    (with_(MIN_EXTRACT, fields={"/a": {1: 2}}), "dict keys must have type str"),
    (with_(MIN_EXTRACT, fields={"/a": []}), "unexpected type: 'list' object is not an instance of 'Mapping'"),
    (with_(MIN_EXTRACT, fields={"/a": {"confidence": "high"}}), "TypeError: must be real number, not str"),
    (with_citation({"page_number": 1, 2: 0}), "dict keys must have type str"),
    (with_citation({"text": "t"}), "missing field `page_number`"),
    (with_citation({"page_number": 2**32}), "OverflowError: out of range integral type conversion attempted"),
    (with_citation({"page_number": -1}), "OverflowError: out of range integral type conversion attempted"),
    (with_citation({"page_number": 1.0}), "TypeError: 'float' object cannot be interpreted as an integer"),
    (with_citation({"page_number": 1, "bbox": {"x0": 0}}), "missing field `y0`"),
    (with_citation({"page_number": 1, "text": 5}), "unexpected type: 'int' object is not an instance of 'str'"),
    (with_(MIN_EXTRACT, fields={"/a": {"citations": "ab"}}),
     "unexpected type: 'str' object is not an instance of 'Mapping'"),
    (with_(MIN_EXTRACT, fields={"/a": {"citations": None}}),
     "unexpected type: 'None' is not an instance of 'Sequence'"),
    (with_(MIN_EXTRACT, fields=None), "unexpected type: 'None' is not an instance of 'Mapping'"),
    (with_(MIN_EXTRACT, metadata=None), "unexpected type: 'None' is not an instance of 'Mapping'"),
    (with_(MIN_EXTRACT, usage=None), "unexpected type: 'None' is not an instance of 'Mapping'"),
    (with_(MIN_EXTRACT, data={"a": b"x"}), "invalid type: byte array, expected any valid JSON value"),
    (with_(MIN_EXTRACT, data=[2**64]), "JSON number out of range"),
    (with_(MIN_EXTRACT, raw={"a": {None: 1}}), "unexpected type: 'None' is not an instance of 'str'"),
])
def test_extract_response_reading_failures(response, reason):
    assert value_error(lambda: unified_extract(response)) == "invalid extract response: " + reason


def test_a_minimal_extract_result():
    rendered = unified_extract(MIN_EXTRACT)
    assert rendered == {"created_at": "t", "data": {"a": 1}, "id": "x", "latency_ms": 5,
                        "model": "p/m", "provider": "p", "usage": {"pages": 1}}
    for fmt in FORMATS[1:]:
        assert isinstance(_core.render_extract(MIN_EXTRACT, fmt), dict)


@pytest.mark.parametrize("response, check", [
    (with_(MIN_EXTRACT, data=None), lambda r: r["data"] is None),
    (with_(MIN_EXTRACT, raw=None, cost_usd=None, provider_job_id=None),
     lambda r: r == unified_extract(MIN_EXTRACT)),
    (with_(MIN_EXTRACT, fields={"total": {}}), lambda r: r["fields"] == {"total": {}}),
    (with_(MIN_EXTRACT, fields={"/a": {"confidence": None, "citations": ()}}),
     lambda r: r["fields"] == {"/a": {}}),
    (with_citation({"page_number": True, "bbox": None, "text": None}),
     lambda r: r["fields"]["/a"]["citations"] == [{"page_number": 1}]),
    (with_(MIN_EXTRACT, fields={"/a": {"citations": ({"page_number": 1}, {"page_number": 2})}}),
     lambda r: [c["page_number"] for c in r["fields"]["/a"]["citations"]] == [1, 2]),
    (with_(MIN_EXTRACT, fields={"/a": {"citations": ""}}), lambda r: r["fields"] == {"/a": {}}),
    (with_(MIN_EXTRACT, fields={"/b": {"confidence": 1}, "/a": {"confidence": 0.5}}),
     lambda r: list(r["fields"]) == ["/a", "/b"] and r["fields"]["/b"] == {"confidence": 1.0}),
    ({**MIN_EXTRACT, "extra": object(), "fields": {"/a": {"other": object()}}},
     lambda r: r["fields"] == {"/a": {}}),
])
def test_extract_response_reading_accepts(response, check):
    assert check(unified_extract(response))


def test_a_set_of_citations_is_read():
    @dataclasses.dataclass(frozen=True)
    class Citation:
        page_number: int
        text: str

    rendered = unified_extract(with_(MIN_EXTRACT, fields={"/a": {"citations": {Citation(7, "q")}}}))
    assert rendered["fields"]["/a"]["citations"] == [{"page_number": 7, "text": "q"}]


# ---- Depth ---------------------------------------------------------------------------


TOO_DEEP = "value nested more than 128 levels deep"


@pytest.mark.parametrize("levels", [129, 100_000])
def test_deeply_nested_values_are_refused(levels):
    deep = nested(levels)
    assert value_error(lambda: unified_extract(with_(MIN_EXTRACT, data=deep))) == (
        "invalid extract response: " + TOO_DEEP)
    assert value_error(lambda: unified_extract(with_(MIN_EXTRACT, metadata={"d": deep}))) == (
        "invalid extract response: " + TOO_DEEP)
    assert value_error(lambda: unified_parse(with_(MIN_PARSE, metadata={"d": deep}))) == (
        "invalid parse response: " + TOO_DEEP)
    assert value_error(lambda: unified_parse(with_(MIN_PARSE, raw={"d": deep}))) == (
        "invalid parse response: " + TOO_DEEP)


@pytest.mark.parametrize("fmt", FORMATS)
def test_the_deepest_accepted_values_render(fmt):
    deep = nested(128)
    rendered = _core.render_extract(with_(MIN_EXTRACT, data=deep, metadata={"d": deep}, raw=deep),
                                    fmt)
    assert isinstance(rendered, dict)
    rendered = _core.render_parse(with_(MIN_PARSE, metadata={"d": deep}, raw=deep), fmt)
    if fmt == "vantorel":
        assert rendered["raw"] == deep and rendered["metadata"]["d"] == deep
