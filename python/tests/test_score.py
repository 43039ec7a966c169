"""score, normalize_text and markdown_to_text at the module boundary: argument
checks, flag defaults, the shape of the score dict, Unicode, the size limit,
and score running without the interpreter lock."""

import inspect
import json
import random
import threading

import pytest

from vantorel import _core

BASE_KEYS = ["char_similarity", "cer", "wer", "word_recall", "word_precision", "word_f1"]
COUNT_KEYS = ["pred_chars", "truth_chars"]
FLOAT_KEYS = {*BASE_KEYS, "order_score", "table_score", "teds_grid"}

MD_TABLE = "| a | b |\n|---|---|\n| 1 | 2 |"
HTML_TABLE = "<table><tr><td>name</td><td>qty</td></tr><tr><td>apple</td><td>3</td></tr></table>"


def test_signatures_and_docs():
    assert str(inspect.signature(_core.score)) == (
        "(prediction, truth, case_insensitive=True, strip_markdown=True, strip_punctuation=False)"
    )
    assert str(inspect.signature(_core.normalize_text)) == (
        "(text, case_insensitive=True, strip_markdown=True, strip_punctuation=False)"
    )
    assert str(inspect.signature(_core.markdown_to_text)) == "(md)"
    assert _core.score.__doc__ == "Benchmark metrics between a prediction and ground truth."
    assert _core.normalize_text.__doc__ is None
    assert _core.markdown_to_text.__doc__ is None


@pytest.mark.parametrize(
    "prediction, truth, optional",
    [
        ("", "", []),
        ("one two three", "one two four", []),
        # Two lines of 4+ characters in common give a reading-order score.
        ("alpha bravo\ncharlie delta\n", "alpha bravo\ncharlie delta\n", ["order_score"]),
        ("no table here", MD_TABLE, ["table_score", "teds_grid"]),
        (HTML_TABLE, HTML_TABLE, ["table_score", "teds_grid"]),
        # A table only in the prediction adds nothing.
        (MD_TABLE, "plain words", []),
    ],
)
def test_score_dict_shape(prediction, truth, optional):
    result = _core.score(prediction, truth)
    assert list(result) == BASE_KEYS + optional + COUNT_KEYS
    for key, value in result.items():
        assert type(value) is (float if key in FLOAT_KEYS else int), key


def test_score_values_at_the_edges():
    both_empty = _core.score("", "")
    assert both_empty == {
        "char_similarity": 1.0, "cer": 0.0, "wer": 0.0, "word_recall": 1.0,
        "word_precision": 1.0, "word_f1": 1.0, "pred_chars": 0, "truth_chars": 0,
    }
    assert _core.score("", "some truth")["cer"] == 1.0
    assert _core.score("a prediction", "")["cer"] == 1.0
    tables = _core.score("no table here", MD_TABLE)
    assert tables["teds_grid"] == 0.0
    assert _core.score(HTML_TABLE, HTML_TABLE)["teds_grid"] == 1.0
    # Figures and images are removed from the prediction before counting.
    stripped = _core.score("Hello <figure>img</figure> world ![x](y.png)", "hello world")
    assert stripped["cer"] == 0.0 and stripped["pred_chars"] == 11


@pytest.mark.parametrize(
    "prediction, truth, flag",
    [
        ("Hello World", "hello world", "case_insensitive"),
        ("**bold** text", "bold text", "strip_markdown"),
        ("a, b!", "a b", "strip_punctuation"),
    ],
)
def test_flag_defaults_and_effect(prediction, truth, flag):
    defaults = {"case_insensitive": True, "strip_markdown": True, "strip_punctuation": False}
    result = _core.score(prediction, truth)
    assert result == _core.score(prediction, truth, True, True, False)
    assert result == _core.score(prediction, truth, **defaults)
    flipped = _core.score(prediction, truth, **{flag: not defaults[flag]})
    assert flipped != result
    # Each pair is equal under exactly one setting of its flag.
    assert 0.0 in (result["cer"], flipped["cer"])


def test_flags_by_position():
    assert _core.score("a", "a", False)["cer"] == 0.0
    assert _core.score("A", "a", False)["cer"] == 1.0
    assert _core.normalize_text("A, **b**", False, False, False) == "A, **b**"
    assert _core.normalize_text("A, **b**", False, True, True) == "A b"


def test_numpy_bool_flags():
    np = pytest.importorskip("numpy")
    assert _core.score("A", "a", np.bool_(False))["cer"] == 1.0
    assert _core.normalize_text("a, b", strip_punctuation=np.bool_(True)) == "a b"


@pytest.mark.parametrize(
    "text, kwargs, expected",
    [
        ("Hello  World", {}, "hello world"),
        ("Hello", {"case_insensitive": False}, "Hello"),
        ("Hello, **World**", {}, "hello, world"),
        ("Hello, **World**", {"strip_markdown": False}, "hello, **world**"),
        ("Hello, **World**", {"strip_punctuation": True}, "hello world"),
        ("", {}, ""),
    ],
)
def test_normalize_text(text, kwargs, expected):
    assert _core.normalize_text(text, **kwargs) == expected


@pytest.mark.parametrize(
    "md, expected",
    [
        ("# Title\n\n- **bold** and _it_\n" + MD_TABLE, "Title\n\nbold and it\na b\n1 2"),
        ("x &amp; <b>y</b>", "x &amp; y"),  # entities are left alone
        ("> quote \U0001F600", "quote \U0001F600"),
        ("", ""),
    ],
)
def test_markdown_to_text(md, expected):
    assert _core.markdown_to_text(md) == expected


@pytest.mark.parametrize(
    "call, message, note",
    [
        (lambda: _core.score(1, 2), "'int' object is not an instance of 'str'", "prediction"),
        (lambda: _core.score(1, 2, 3), "'int' object is not an instance of 'str'", "prediction"),
        (lambda: _core.score("a", b"b"), "'bytes' object is not an instance of 'str'", "truth"),
        (
            lambda: _core.score("a", "a", case_insensitive=1),
            "'int' object is not an instance of 'bool'",
            "case_insensitive",
        ),
        (
            lambda: _core.score("a", "a", None),
            "'None' is not an instance of 'bool'",
            "case_insensitive",
        ),
        (
            lambda: _core.score("a", "a", True, 0),
            "'int' object is not an instance of 'bool'",
            "strip_markdown",
        ),
        (
            lambda: _core.score("a", "a", strip_punctuation="yes"),
            "'str' object is not an instance of 'bool'",
            "strip_punctuation",
        ),
        (lambda: _core.normalize_text(1), "'int' object is not an instance of 'str'", "text"),
        (
            lambda: _core.normalize_text("a", strip_punctuation=None),
            "'None' is not an instance of 'bool'",
            "strip_punctuation",
        ),
        (lambda: _core.markdown_to_text(b"x"), "'bytes' object is not an instance of 'str'", "md"),
        (lambda: _core.markdown_to_text(None), "'None' is not an instance of 'str'", "md"),
    ],
)
def test_argument_types(call, message, note):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: _core.score(),
            "score() missing 2 required positional arguments: 'prediction' and 'truth'",
        ),
        (
            lambda: _core.score("a", "b", True, True, False, True),
            "score() takes from 2 to 5 positional arguments but 6 were given",
        ),
        (
            lambda: _core.score("a", "b", prediction="c"),
            "score() got multiple values for argument 'prediction'",
        ),
        (
            lambda: _core.normalize_text("a", flag=True),
            "normalize_text() got an unexpected keyword argument 'flag'",
        ),
        (
            lambda: _core.markdown_to_text(),
            "markdown_to_text() missing 1 required positional argument: 'md'",
        ),
        (
            lambda: _core.markdown_to_text("a", "b"),
            "markdown_to_text() takes 1 positional arguments but 2 were given",
        ),
    ],
)
def test_argument_matching(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_unicode_through_python():
    # Counts are in code points, as len() counts them, astral ones included.
    result = _core.score("caf\u00e9 \U0001F600", "cafe \U0001F600")
    assert result["pred_chars"] == result["truth_chars"] == 6
    assert result["cer"] == pytest.approx(1 / 6)
    # Compatibility forms and combining marks compare equal after NFKC.
    assert _core.score("\ufb01ne cafe\u0301", "fine caf\u00e9")["cer"] == 0.0
    assert _core.normalize_text("\U0001F600 \u039f\u0394\u039f\u03a3") == "\U0001F600 \u03bf\u03b4\u03bf\u03c2"
    text = "Stra\u00dfe \u4e2d\u6587 \U00010348"
    assert _core.score(text, text)["pred_chars"] == len(_core.normalize_text(text))
    assert _core.markdown_to_text("**\u4e2d\u6587**") == "\u4e2d\u6587"


def test_unencodable_str_is_refused():
    with pytest.raises(UnicodeEncodeError) as info:
        _core.score("\ud800", "a")
    assert info.value.__notes__ == ["while processing 'prediction'"]


def core_error(call) -> dict:
    with pytest.raises(_core.CoreError) as info:
        call()
    (payload,) = info.value.args
    return json.loads(payload)


def test_size_limit_refused_as_core_error():
    limit = 1_000_000
    assert _core.score("a" * limit, "a")["pred_chars"] == limit
    error = core_error(lambda: _core.score("a" * (limit + 1), "a"))
    assert error == {
        "kind": "input",
        "message": "prediction too long to score: more than 1000000 characters",
        "provider": None,
        "status_code": None,
        "job_id": None,
        "retryable": False,
    }
    error = core_error(lambda: _core.score("a", "b" * (limit + 1)))
    assert error["message"] == "truth too long to score: more than 1000000 characters"
    # U+FDFA expands to 18 characters under NFKC: within the limit as given,
    # beyond it once normalised.
    error = core_error(lambda: _core.score("a", "\ufdfa" * 100_000))
    assert error["message"] == (
        "truth too long to score: more than 1000000 characters after normalisation"
    )


def test_score_releases_the_interpreter_lock():
    rng = random.Random(5)
    # Unrelated texts: the character distance fills its whole table, which
    # takes far longer than the other thread's loop below.
    prediction = "".join(rng.choice("abcdefgh ") for _ in range(100_000))
    truth = "".join(rng.choice("abcdefgh ") for _ in range(100_000))
    go, done = threading.Event(), threading.Event()

    def count():
        go.wait()
        n = 0
        for _ in range(100_000):
            n += 1
        done.set()

    worker = threading.Thread(target=count)
    worker.start()
    try:
        # The worker can only run its loop while score has given the lock up.
        go.set()
        _core.score(prediction, truth)
        assert done.is_set()
    finally:
        go.set()
        worker.join()
