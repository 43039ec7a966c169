"""Tesseract's languages, with the real program, as the README describes them."""

import json
import pathlib
import shutil

import pytest

from vantorel import _core

SAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "sample.pdf"

pytestmark = pytest.mark.skipif(
    shutil.which("tesseract") is None or shutil.which("pdftoppm") is None,
    reason="needs tesseract and pdftoppm",
)


def parse(language):
    return _core.parse({"input": {"kind": "path", "path": str(SAMPLE)}, "model": "tesseract",
                        "language": language, "pages": "1"})


@pytest.mark.parametrize("language", ["vantorel_xx+eng", "eng+vantorel_xx"])
def test_a_list_reads_with_the_languages_that_are_installed(language):
    # Tesseract skips a language without data when another one loads; the
    # result still names the list as asked.
    result = parse(language)
    assert "quick brown fox" in result["markdown"]
    assert result["metadata"]["tesseract_lang"] == language


def test_a_list_with_no_language_installed_fails():
    with pytest.raises(_core.CoreError) as info:
        parse("vantorel_xx+vantorel_yy")
    error = json.loads(info.value.args[0])
    assert (error["kind"], error["retryable"]) == ("provider", False)
    assert error["message"].endswith(
        "tesseract: language 'vantorel_xx' is not installed; install its data "
        "(apt install tesseract-ocr-vantorel-xx) or choose another language")
