"""Reading the caller's dicts into records, writing results back as dicts,
and CoreError."""

import base64
import collections.abc
import dataclasses
import gc
import json
import pathlib

import pytest

from vantorel import _core
from conftest import reducto_request
from fakes.server import Reply, reducto_parse_reply, script_reducto_parse

URL = "https://example.com/docs/a.pdf"
BASE = {"input": {"kind": "url", "url": URL}, "model": "nosuch"}
JOB = {"provider": "nosuch", "model": "nosuch/x", "job_id": "j1",
       "submitted_at": "2026-01-01T00:00:00.000Z"}


def with_(base, **keys):
    return {**base, **keys}


def value_error(call):
    with pytest.raises(ValueError) as info:
        call()
    assert len(info.value.args) == 1
    return info.value.args[0]


def read_ok(call):
    """The reading passed: the core itself refuses the request (unknown model,
    or a schema that is not an object), raising CoreError, not ValueError."""
    with pytest.raises(_core.CoreError):
        call()


def nested(levels, inner=1):
    for _ in range(levels):
        inner = [inner]
    return inner


@dataclasses.dataclass
class PathInput:
    kind: str
    path: str


class RaisingTruth:
    def __bool__(self):
        raise RuntimeError("no truth")


class KeysOnlyMapping(collections.abc.Mapping):
    """A mapping whose lookups fail."""

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(["kind"])

    def __len__(self):
        return 1


class UrlSequence(collections.abc.Sequence):
    def __getitem__(self, i):
        return ["url", URL][i]

    def __len__(self):
        return 2


class AttributeRaises:
    def __getattr__(self, name):
        if name == "__dataclass_fields__":
            raise ValueError("no " + name)
        raise AttributeError(name)


# ---- Requests -------------------------------------------------------------------------


@pytest.mark.parametrize("request_, reason", [
    ({}, "missing field `input`"),
    ({"model": "x"}, "missing field `input`"),
    ({"input": {"kind": "url", "url": URL}}, "missing field `model`"),
    ({**BASE, 5: 1}, "dict keys must have type str"),
    (with_(BASE, model=7), "unexpected type: 'int' object is not an instance of 'str'"),
    (with_(BASE, model=None), "unexpected type: 'None' is not an instance of 'str'"),
    (with_(BASE, pages=3), "unexpected type: 'int' object is not an instance of 'str'"),
    (with_(BASE, model="\ud800"),
     "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: "
     "surrogates not allowed"),
    (with_(BASE, output="html"), "unknown variant `html`, expected `markdown` or `text`"),
    (with_(BASE, output="TEXT"), "unknown variant `TEXT`, expected `markdown` or `text`"),
    (with_(BASE, output={}), "expected tagged enum dict to have exactly 1 key"),
    (with_(BASE, output={"text": 1, "markdown": 1}), "expected tagged enum dict to have exactly 1 key"),
    (with_(BASE, output={1: None}), "dict keys must have type str"),
    (with_(BASE, output=None), "expected either a str or dict for enum"),
    (with_(BASE, timeout_secs="30"), "TypeError: must be real number, not str"),
    (with_(BASE, timeout_secs=None), "TypeError: must be real number, not NoneType"),
    (with_(BASE, max_retries=3.0), "TypeError: 'float' object cannot be interpreted as an integer"),
    (with_(BASE, max_retries=-1), "OverflowError: out of range integral type conversion attempted"),
    (with_(BASE, max_retries=2**32), "OverflowError: out of range integral type conversion attempted"),
    (with_(BASE, include_raw=RaisingTruth()), "RuntimeError: no truth"),
    (with_(BASE, metadata=None), "unexpected type: 'None' is not an instance of 'Mapping'"),
    (with_(BASE, metadata=[("a", 1)]), "unexpected type: 'list' object is not an instance of 'Mapping'"),
    (with_(BASE, metadata={1: "x"}), "unexpected type: 'int' object is not an instance of 'str'"),
    (with_(BASE, metadata={"t": b"x"}), "invalid type: byte array, expected any valid JSON value"),
    (with_(BASE, metadata={"t": bytearray(b"x")}),
     "unexpected type: 'bytearray' object is not an instance of 'bytes'"),
    (with_(BASE, metadata={"n": 2**64}), "JSON number out of range"),
    (with_(BASE, metadata={"n": -2**63 - 1}), "JSON number out of range"),
    (with_(BASE, metadata={"t": pathlib.PurePosixPath("/a")}), "unsupported type PurePosixPath"),
    (with_(BASE, provider_options={"a": [{None: 1}]}),
     "unexpected type: 'None' is not an instance of 'str'"),
    (with_(BASE, provider_options={"n": 2**64}), "JSON number out of range"),
])
def test_request_reading_failures(request_, reason):
    assert value_error(lambda: _core.parse(request_)) == "invalid request: " + reason


def test_a_failing_value_wins_over_missing_fields():
    assert value_error(lambda: _core.parse({"output": "html"})) == (
        "invalid request: unknown variant `html`, expected `markdown` or `text`")


@pytest.mark.parametrize("call", [_core.parse, _core.ocr, _core.submit])
def test_every_request_function_reads_the_same_way(call):
    assert value_error(lambda: call({"input": {"kind": "url", "url": URL}})) == (
        "invalid request: missing field `model`")
    assert value_error(lambda: call({"model": "x"}, b"%PDF")) == (
        "invalid request: missing field `input`")


@pytest.mark.parametrize("keys", [
    {"output": {"text": None}},
    {"output": {"text": 5}},
    {"output": "text", "timeout_secs": True, "max_retries": True},
    {"timeout_secs": 30, "max_retries": 4294967295},
    {"timeout_secs": -5.0},
    {"timeout_secs": float("nan")},
    {"include_raw": "no", "pages": None, "api_key": None, "provider_options": None},
    {"metadata": {"u": 2**64 - 1, "s": -2**63, "f": float("inf"), "l": (1, {2}, frozenset())}},
    {"metadata": collections.OrderedDict(a=1)},
    {"provider_options": [1, 2]},
    {"provider_options": "x"},
    {"note": object()},
])
def test_request_reading_accepts(keys):
    read_ok(lambda: _core.parse(with_(BASE, **keys)))


# ---- Document inputs ------------------------------------------------------------------


@pytest.mark.parametrize("input_", [
    {"kind": "path", "path": "/tmp/a.pdf"},
    {"kind": "path", "path": ""},
    {"kind": "path", "path": b"/tmp/a.pdf"},
    {"kind": "path", 0: "/tmp/a.pdf"},
    {b"kind": "url", "url": URL},
    {"kind": "url", "url": URL, "note": 1, 2: "x", 2**40: None},
    {"kind": "bytes", "data": "aGVsbG8=", "filename": "a.txt"},
    {"kind": "bytes", "data": b"aGVsbG8=", "filename": "a.txt"},
    {"kind": "bytes", 1: "a.txt", 0: "aGVsbG8="},
    ["path", "/tmp/a.pdf"],
    ("bytes", "aGVsbG8=", "a.txt"),
    UrlSequence(),
    PathInput("path", "/tmp/a.pdf"),
    collections.OrderedDict(kind="url", url=URL),
])
def test_input_reading_accepts(input_):
    read_ok(lambda: _core.parse(with_(BASE, input=input_)))


@pytest.mark.parametrize("input_, reason", [
    ({"kind": "Path", "path": "/a"}, "unknown variant `Path`, expected one of `path`, `bytes`, `url`"),
    ({"path": "/a"}, "missing field `kind`"),
    ({}, "missing field `kind`"),
    ([], "missing field `kind`"),
    ({"kind": 1, "data": "aGVsbG8=", "filename": "a.txt"}, "dict keys must have type str"),
    ({"kind": "path", b"kind": "url"}, "duplicate field `kind`"),
    ({"kind": "bytes", "data": "aGVsbG8="}, "missing field `filename`"),
    ({"kind": "bytes", "filename": "a.txt"}, "missing field `data`"),
    ({"kind": "bytes"}, "missing field `data`"),
    ({"kind": "bytes", "data": "aGVs\nbG8=", "filename": "a"}, "invalid base64 byte 10"),
    ({"kind": "bytes", "data": b"%PDF-1.4", "filename": "a"}, "invalid base64 byte 37"),
    ({"kind": "bytes", "data": b"\xff\xfe", "filename": "a"}, "invalid value: byte array, expected a string"),
    ({"kind": "bytes", "data": "!", "filename": None}, "invalid base64 byte 33"),
    ({"kind": "path", "path": None}, "invalid type: unit value, expected path string"),
    ({"kind": "path", "path": b"\xff"}, "invalid value: byte array, expected path string"),
    ({"kind": "url", "url": 5}, "invalid type: integer `5`, expected a string"),
    ({"kind": "url", "url": 2.0}, "invalid type: floating point `2.0`, expected a string"),
    ({"kind": "url", "url": [URL]}, "invalid type: sequence, expected a string"),
    ({"kind": "url", "url": {"a": 1}}, "invalid type: map, expected a string"),
    ({"kind": "url", "url": False}, "invalid type: boolean `false`, expected a string"),
    ({"kind": "url", "url": URL, "note": object()}, "unsupported type object"),
    ({"kind": "url", "url": URL, "note": 2**64}, "invalid type: integer `18446744073709551616` as u128, expected any value"),
    ({"kind": "path", "path": "/a", 0: "/b"}, "duplicate field `path`"),
    ({"kind": "path", "path": "/a", 300: "x"}, "invalid type: integer `300`, expected field identifier"),
    ({"kind": "path", "path": "/a", -1: "x"}, "invalid type: integer `-1`, expected field identifier"),
    ({"kind": "path", "path": "/a", None: "x"}, "invalid type: unit value, expected field identifier"),
    ({"kind": "path", "path": "/a", (1,): "x"}, "invalid type: sequence, expected field identifier"),
    (["bytes", "aGVsbG8="], "invalid length 1, expected struct variant DocumentInput::Bytes with 2 elements"),
    (["path", "/a", "/b"], "invalid length 2, expected 1 element in sequence"),
    (["bytes", "aGk=", "f", "g"], "invalid length 3, expected 2 elements in sequence"),
    (["url"], "invalid length 0, expected struct variant DocumentInput::Url with 1 element"),
    (["path", 5, "/b"], "invalid type: integer `5`, expected path string"),
    ("/tmp/a.pdf", 'invalid type: string "/tmp/a.pdf", expected internally tagged enum DocumentInput'),
    ('say "hi"\n', 'invalid type: string "say \\"hi\\"\\n", expected internally tagged enum DocumentInput'),
    (None, "invalid type: unit value, expected internally tagged enum DocumentInput"),
    (True, "invalid type: boolean `true`, expected internally tagged enum DocumentInput"),
    (-3, "invalid type: integer `-3`, expected internally tagged enum DocumentInput"),
    (1.0, "invalid type: floating point `1.0`, expected internally tagged enum DocumentInput"),
    (1e21, "invalid type: floating point `1000000000000000000000.0`, expected internally tagged enum DocumentInput"),
    (b"x", "invalid type: byte array, expected internally tagged enum DocumentInput"),
    (bytearray(b"x"), "unexpected type: 'bytearray' object is not an instance of 'bytes'"),
    (pathlib.Path("/tmp/a.pdf"), f"unsupported type {type(pathlib.Path('/')).__name__}"),
    (KeysOnlyMapping(), "KeyError: 'kind'"),
    (AttributeRaises(), "ValueError: no __dataclass_fields__"),
])
def test_input_reading_failures(input_, reason):
    assert value_error(lambda: _core.parse(with_(BASE, input=input_))) == "invalid request: " + reason


# ---- Extract requests -----------------------------------------------------------------


@pytest.mark.parametrize("request_, reason", [
    (BASE, "missing field `schema`"),
    ({}, "missing field `schema`"),
    ({"schema": {}}, "missing field `input`"),
    ({"schema": {}, "input": {"kind": "url", "url": URL}}, "missing field `model`"),
    ({**BASE, "schema": {}, 3: 1}, "dict keys must have type str"),
    (with_(BASE, schema=2**64), "JSON number out of range"),
    (with_(BASE, schema={}, instructions=5), "unexpected type: 'int' object is not an instance of 'str'"),
    (with_(BASE, schema={}, citations=RaisingTruth()), "RuntimeError: no truth"),
    # Every other key is buffered first, read or not.
    (with_(BASE, schema={}, note=object()), "unsupported type object"),
    (with_(BASE, schema={}, note=2**70), "invalid type: integer `1180591620717411303424` as u128, expected any value"),
    (with_(BASE, schema={}, note=-2**70), "invalid type: integer `-1180591620717411303424` as i128, expected any value"),
    (with_(BASE, schema={}, note=bytearray()), "unexpected type: 'bytearray' object is not an instance of 'bytes'"),
    (with_(BASE, schema={}, include_raw=1), "invalid type: integer `1`, expected a boolean"),
    (with_(BASE, schema={}, max_retries=True), "invalid type: boolean `true`, expected u32"),
    (with_(BASE, schema={}, max_retries=-1), "invalid value: integer `-1`, expected u32"),
    (with_(BASE, schema={}, max_retries=2**32), "invalid value: integer `4294967296`, expected u32"),
    (with_(BASE, schema={}, max_retries=3.0), "invalid type: floating point `3.0`, expected u32"),
    (with_(BASE, schema={}, timeout_secs=None), "invalid type: unit value, expected f64"),
    (with_(BASE, schema={}, timeout_secs=True), "invalid type: boolean `true`, expected f64"),
    (with_(BASE, schema={}, timeout_secs="3"), 'invalid type: string "3", expected f64'),
    (with_(BASE, schema={}, output={"text": 1}), "invalid type: integer `1`, expected unit"),
    (with_(BASE, schema={}, output="html"), "unknown variant `html`, expected `markdown` or `text`"),
    (with_(BASE, schema={}, output={}), "invalid value: map, expected map with a single key"),
    (with_(BASE, schema={}, output={2: None}), "invalid value: integer `2`, expected variant index 0 <= i < 2"),
    (with_(BASE, schema={}, output={b"\xffx": None}), "unknown variant `\ufffdx`, expected `markdown` or `text`"),
    (with_(BASE, schema={}, output=None), "invalid type: unit value, expected string or map"),
    (with_(BASE, schema={}, output=b"text"), "invalid type: byte array, expected string or map"),
    (with_(BASE, schema={}, model=None), "invalid type: unit value, expected a string"),
    (with_(BASE, schema={}, model=b"\xff"), "invalid value: byte array, expected a string"),
    (with_(BASE, schema={}, metadata=None), "invalid type: unit value, expected a map"),
    (with_(BASE, schema={}, metadata={"a": b"x"}), "invalid type: byte array, expected any valid JSON value"),
    (with_(BASE, schema={}, metadata={1: "x"}), "invalid type: integer `1`, expected a string"),
    (with_(BASE, schema={}, provider_options={"a": {b"k": 1}}), "invalid type: byte array, expected a string key"),
    (with_(BASE, schema={}, provider_options={"a": {1: 1}}), "invalid type: integer `1`, expected a string key"),
    (with_(BASE, schema={}, input={"kind": 7, "url": URL}), "invalid value: integer `7`, expected variant index 0 <= i < 3"),
    (with_(BASE, schema={}, input={"kind": None, "url": URL}), "invalid type: unit value, expected variant identifier"),
    (with_(BASE, schema={}, input={"kind": b"PATH"}), "unknown variant `PATH`, expected one of `path`, `bytes`, `url`"),
    (with_(BASE, schema={}, input="x"), 'invalid type: string "x", expected internally tagged enum DocumentInput'),
])
def test_extract_request_reading_failures(request_, reason):
    assert value_error(lambda: _core.extract(request_)) == "invalid extract request: " + reason


@pytest.mark.parametrize("keys", [
    {"schema": {"type": "object"}},
    {"schema": None},
    {"schema": [1]},
    {"schema": {}, "citations": "yes", "instructions": None},
    {"schema": {}, "timeout_secs": 30, "max_retries": 2**32 - 1, "include_raw": True},
    {"schema": {}, "output": {"text": None}},
    {"schema": {}, "output": {"text": {}}},
    {"schema": {}, "output": {1: None}},
    {"schema": {}, "model": b"nosuch"},
    {"schema": {}, "api_key": None, "metadata": {b"a": 1, "b": float("nan")}},
    {"schema": {}, "input": {"kind": 1, "data": "aGVsbG8=", "filename": "a.txt"}},
    {"schema": {}, "input": ["url", URL]},
    {"schema": {}, "note": [1, {"x": b"bytes are fine when never read"}]},
])
def test_extract_request_reading_accepts(keys):
    read_ok(lambda: _core.extract(with_(BASE, **keys)))


def test_plain_request_refuses_what_an_extract_request_takes():
    assert value_error(lambda: _core.parse(with_(BASE, model=b"nosuch"))) == (
        "invalid request: unexpected type: 'bytes' object is not an instance of 'str'")
    read_ok(lambda: _core.parse(with_(BASE, include_raw=1)))


# ---- Jobs and retrieve options ----------------------------------------------------------


@pytest.mark.parametrize("job, reason", [
    ({}, "missing field `provider`"),
    ({"job_id": "j", "submitted_at": "s"}, "missing field `provider`"),
    ({k: v for k, v in JOB.items() if k != "submitted_at"}, "missing field `submitted_at`"),
    ({**JOB, 1: "x"}, "dict keys must have type str"),
    (with_(JOB, provider=None), "unexpected type: 'None' is not an instance of 'str'"),
    (with_(JOB, job_id=5), "unexpected type: 'int' object is not an instance of 'str'"),
    (with_(JOB, output=None), "expected either a str or dict for enum"),
    (with_(JOB, output="Text"), "unknown variant `Text`, expected `markdown` or `text`"),
    (with_(JOB, metadata=None), "unexpected type: 'None' is not an instance of 'Mapping'"),
    (with_(JOB, provider_state=b"x"), "invalid type: byte array, expected any valid JSON value"),
    (with_(JOB, provider_state={"n": [2**64]}), "JSON number out of range"),
])
def test_job_reading_failures(job, reason):
    assert value_error(lambda: _core.retrieve(job)) == "invalid job: " + reason


@pytest.mark.parametrize("options, reason", [
    ({"timeout_secs": None}, "TypeError: must be real number, not NoneType"),
    ({"timeout_secs": "30"}, "TypeError: must be real number, not str"),
    ({"max_retries": -1}, "OverflowError: out of range integral type conversion attempted"),
    ({"max_retries": 4294967296}, "OverflowError: out of range integral type conversion attempted"),
    ({"max_retries": 2.0}, "TypeError: 'float' object cannot be interpreted as an integer"),
    ({"api_key": 5}, "unexpected type: 'int' object is not an instance of 'str'"),
    ({1: "x"}, "dict keys must have type str"),
])
def test_retrieve_options_reading_failures(options, reason):
    assert value_error(lambda: _core.retrieve(JOB, options)) == "invalid retrieve options: " + reason


def test_a_bad_job_is_reported_before_bad_options():
    assert value_error(lambda: _core.retrieve({}, {"api_key": 5})) == (
        "invalid job: missing field `provider`")


def test_job_and_options_reading_accepts():
    job = dict(reversed(list(with_(
        JOB, output="text", include_raw="false", base_url=None, note=object(),
        provider_state={"b": [1, (2, 3)], "a": None}, metadata={"z": 1}).items())))
    for options in (None, {}, {"timeout_secs": True, "max_retries": 4294967295, "api_key": None},
                    {"note": object()}):
        read_ok(lambda: _core.retrieve(job, options))


# ---- Depth and self-reference ------------------------------------------------------------

TOO_DEEP = "value nested more than 128 levels deep"


@pytest.mark.parametrize("call, prefix", [
    (lambda v: _core.parse(with_(BASE, provider_options=v)), "invalid request: "),
    (lambda v: _core.parse(with_(BASE, metadata={"d": v})), "invalid request: "),
    (lambda v: _core.parse(with_(BASE, input=["path", v])), "invalid request: "),
    (lambda v: _core.extract(with_(BASE, schema=v)), "invalid extract request: "),
    (lambda v: _core.extract(with_(BASE, schema={}, note=v)), "invalid extract request: "),
    (lambda v: _core.retrieve(with_(JOB, provider_state=v)), "invalid job: "),
])
def test_deep_values_fail_cleanly(call, prefix):
    assert value_error(lambda: call(nested(100_000))) == prefix + TOO_DEEP
    looped = []
    looped.append(looped)
    assert value_error(lambda: call({"x": looped})) == prefix + TOO_DEEP


def test_nesting_up_to_the_limit_is_read():
    read_ok(lambda: _core.parse(with_(BASE, provider_options=nested(127))))


# ---- Values that reach the service and come back ------------------------------------------


def test_metadata_comes_back_sorted_and_exact(fake, needs_reducto):
    script_reducto_parse(fake)
    metadata = {"b": 1, "Z": {"y": [1, 2.5, None], "B": {"u": 2**64 - 1, "s": -2**63}},
                "a": float("nan"), "f": 1.0}
    result = _core.parse(reducto_request(fake, metadata=metadata))
    got = result["metadata"]
    assert list(got)[:4] == ["Z", "a", "b", "f"]
    assert list(got["Z"]) == ["B", "y"]
    assert got["Z"]["B"] == {"s": -2**63, "u": 2**64 - 1}
    assert got["Z"]["y"] == [1, 2.5, None] and got["a"] is None
    assert isinstance(got["f"], float) and isinstance(got["b"], int)


def test_absent_values_are_left_out_at_every_level(fake, needs_reducto):
    script_reducto_parse(fake)
    result = _core.parse(reducto_request(fake))

    def values(v):
        if isinstance(v, dict):
            for x in v.values():
                yield from values(x)
        elif isinstance(v, list):
            for x in v:
                yield from values(x)
        else:
            yield v

    assert None not in list(values(result))
    assert "raw" not in result


def test_plain_text_is_right_whether_or_not_it_equals_the_markdown(fake, needs_reducto):
    reply = reducto_parse_reply(pages=2)
    reply["result"]["chunks"][1]["content"] = "# Heading\n\n**bold** word"
    script_reducto_parse(fake, reply)
    result = _core.parse(reducto_request(fake))
    plain, marked = result["pages"]
    assert plain["text"] == plain["markdown"] == "Block 0 on page 1"
    assert marked["markdown"] == "# Heading\n\n**bold** word"
    assert "**" not in marked["text"] and "bold word" in marked["text"]
    assert result["text"] != result["markdown"]
    assert [b["page_number"] for p in result["pages"] for b in p["blocks"]] == [1, 2]


@pytest.mark.parametrize("enabled", [True, False])
def test_writing_a_result_leaves_the_collector_as_it_was(fake, needs_reducto, enabled):
    script_reducto_parse(fake)
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        result = _core.parse(reducto_request(fake, include_raw=True))
        assert gc.isenabled() is enabled
        assert result["pages"] and "raw" in result
    finally:
        gc.enable() if was else gc.disable()


def test_max_retries_read_from_a_bool_retries_once(fake, needs_reducto):
    fake.route("POST", "/upload", Reply(503, {"message": "busy"}))
    with pytest.raises(_core.CoreError):
        _core.parse(reducto_request(fake, max_retries=True))
    assert fake.paths() == ["POST /upload", "POST /upload"]


def test_bytes_inputs_send_their_decoded_bytes(fake, needs_reducto):
    for input_ in ({"kind": "bytes", "data": base64.b64encode(b"hello pdf").decode(), "filename": "a.pdf"},
                   {"kind": "bytes", "data": base64.b64encode(b"hello pdf"), "filename": "a.pdf"},
                   ("bytes", base64.b64encode(b"hello pdf").decode(), "a.pdf")):
        fake.requests.clear()
        script_reducto_parse(fake)
        _core.parse(reducto_request(fake, input=input_))
        upload = fake.requests[0].body
        assert b'filename="a.pdf"' in upload and b"hello pdf" in upload


def test_data_takes_the_file_name_of_a_url_input(fake, needs_reducto):
    script_reducto_parse(fake)
    _core.parse(reducto_request(fake, input={"kind": "url", "url": "https://h/d/f.docx?sig=1"}),
                data=b"raw bytes")
    upload = fake.requests[0].body
    assert b'filename="f.docx"' in upload and b"raw bytes" in upload


def test_extract_request_values_reach_the_service(fake, needs_reducto):
    fake.route("POST", "/upload", Reply(body={"file_id": "file-1"}))
    fake.route("POST", "/extract", Reply(body={"job_id": "ex-1", "usage": {"num_pages": 1},
                                               "result": [{"total": 5}]}))
    request = reducto_request(fake, model=b"reducto", schema={"type": "object"}, timeout_secs=30,
                              input={"kind": 1, "data": "aGVsbG8=", "filename": "a.txt"})
    result = _core.extract(request)
    assert result["data"] == {"total": 5} and "fields" not in result
    assert b"hello" in fake.requests[0].body and b'filename="a.txt"' in fake.requests[0].body


# ---- Job states ----------------------------------------------------------------------------


@pytest.mark.parametrize("status, expected", [
    ("Pending", {"status": "pending"}),
    ("Completed", {"status": "finished"}),
])
def test_webhook_result_shape(status, expected, needs_reducto):
    result = _core.parse_webhook("reducto", {"job_id": "j1", "status": status})
    assert list(result) == ["job", "status"]
    assert list(result["job"]) == ["provider", "model", "job_id", "submitted_at", "output", "include_raw"]
    assert result["job"]["model"] == "reducto/standard" and result["job"]["output"] == "markdown"
    assert result["status"] == expected


def test_retrieve_pending_is_a_one_key_dict(fake, needs_reducto):
    fake.route("GET", "/job/j1", Reply(body={"status": "Pending"}))
    job = with_(JOB, provider="reducto", model="reducto/standard")
    assert _core.retrieve(job, {"api_key": "k", "base_url": fake.url}) == {"status": "pending"}


@pytest.mark.skipif(not hasattr(_core, "score"), reason="needs the score function")
def test_score_result_leaves_absent_metrics_out():
    result = _core.score("one two", "one two")
    assert list(result) == ["char_similarity", "cer", "wer", "word_recall", "word_precision",
                            "word_f1", "pred_chars", "truth_chars"]


# ---- CoreError ------------------------------------------------------------------------------


def test_core_error_payload_escapes_and_nulls():
    with pytest.raises(_core.CoreError) as info:
        _core.parse(with_(BASE, model='q"b\\s\nx\x01é'))
    error = info.value
    (payload,) = error.args
    assert str(error) == payload
    assert payload.startswith('{"kind":"unsupported_model","message":"unknown provider \'q\\"b\\\\s\\nx\\u0001é\'.')
    assert payload.endswith(',"provider":null,"status_code":null,"job_id":null,"retryable":false}')
    assert list(json.loads(payload)) == ["kind", "message", "provider", "status_code", "job_id", "retryable"]


def test_core_error_is_one_exception_type():
    caught = []
    for model in ("nosuch", "nosuch2"):
        try:
            _core.parse(with_(BASE, model=model))
        except Exception as e:  # noqa: BLE001
            caught.append(e)
    assert [type(e) for e in caught] == [_core.CoreError, _core.CoreError]
    assert isinstance(caught[0], Exception)
    assert _core.CoreError.__doc__ == "Raised by the core; args[0] is a JSON-encoded error."
