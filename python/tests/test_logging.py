"""init_logging: once per process, so every case runs in a fresh interpreter."""

import re

import pytest

from conftest import run_python

# A call that fails inside the provider: it writes "vantorel: starting"
# (INFO) and "vantorel: failed" (WARN).
PRELUDE = """
from vantorel import _core
def call():
    try:
        _core.parse({"model": "mistral", "input": {"kind": "url", "url": "https://example.com/a.pdf"}})
    except _core.CoreError:
        pass
"""


def logged(code: str, **env: str) -> str:
    proc = run_python(PRELUDE + code, env=env)
    assert proc.returncode == 0, proc.stderr
    return proc.stderr


def test_nothing_is_written_before_init():
    assert logged("call()") == ""


def test_first_level_stays():
    err = logged(
        "call()\n"
        "assert _core.init_logging('debug') is None\n"
        "assert _core.init_logging('error') is None\n"
        "call()\n",
        NO_COLOR="1",
    )
    lines = err.splitlines()
    assert len(lines) == 2
    assert re.fullmatch(
        r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z +INFO vantorel_core: vantorel: starting "
        r"mode=parse model=mistral/\S+ input=https://example.com/a.pdf",
        lines[0],
    )
    assert " WARN vantorel_core: vantorel: failed " in lines[1]


@pytest.mark.parametrize(
    "level, starting, failed",
    [("warn", False, True), ("error", False, False), ("vantorel_core=debug,warn", True, True),
     ("info,,", True, True), ("", False, False), ("other_target=trace", False, False)],
)
def test_filter(level, starting, failed):
    err = logged(f"_core.init_logging({level!r})\ncall()\n", NO_COLOR="1")
    assert ("vantorel: starting" in err) == starting
    assert ("vantorel: failed" in err) == failed


@pytest.mark.parametrize("no_color, colours", [("1", False), ("", True), (None, True)])
def test_colours(no_color, colours):
    env = {} if no_color is None else {"NO_COLOR": no_color}
    err = logged("_core.init_logging('info')\ncall()\n", **env)
    assert "vantorel: failed" in err
    assert ("\x1b[" in err) == colours


def test_bad_directive_is_refused_before_and_after_install():
    logged(
        "for _ in range(2):\n"
        "    try:\n"
        "        _core.init_logging('vantorel_core=loud')\n"
        "    except ValueError as e:\n"
        "        assert str(e).startswith('error parsing level filter: expected one of'), e\n"
        "    else:\n"
        "        raise AssertionError('accepted')\n"
        "    _core.init_logging('info')\n"
    )
