"""scripts/demo.sh, the README's main job: `demo.sh doc.pdf > doc.md` must
leave the markdown alone in doc.md."""

import os
import pathlib
import shutil
import subprocess

import pytest

import vantorel
from vantorel import _core

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "examples" / "sample.pdf"


def module_build_dir() -> pathlib.Path:
    """The build tree the imported module came from ($build/python/vantorel),
    so the demo's own build step finds everything up to date and compiles
    nothing a second time."""
    given = os.environ.get("VANTOREL_BUILD_DIR")
    build = pathlib.Path(given).resolve() if given else pathlib.Path(_core.__file__).resolve().parents[2]
    cache = build / "CMakeCache.txt"
    home = None
    if cache.is_file():
        for line in cache.read_text(errors="replace").splitlines():
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                home = pathlib.Path(line.split("=", 1)[1]).resolve()
    if home != ROOT:
        pytest.fail(f"{build} is not a build tree of {ROOT}, so the demo would build the module "
                    "again; run the tests from that build (PYTHONPATH=$build/python) or set "
                    "VANTOREL_BUILD_DIR")
    return build


def test_standard_output_is_the_markdown_alone(tmp_path):
    for tool in ("tesseract", "pdftoppm"):
        if shutil.which(tool) is None:
            pytest.skip(f"the demo runs {tool}, which is not installed")
    build = module_build_dir()
    # Anything the package check would install reaches for root through these,
    # and fails: with every package present it must need neither.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in ("sudo", "apt-get"):
        stand_in = bin_dir / name
        stand_in.write_text(f'#!/bin/sh\necho "{name} called: $*" >&2\nexit 97\n')
        stand_in.chmod(0o755)
    env = dict(os.environ, BUILD_DIR=str(build), PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    env.pop("PYTHONPATH", None)
    # A relative document is the caller's, as in the README's command.
    shutil.copyfile(SAMPLE, tmp_path / "doc.pdf")
    done = subprocess.run(["bash", str(ROOT / "scripts" / "demo.sh"), "doc.pdf"], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr

    expected = vantorel.parse({"input": {"kind": "path", "path": str(SAMPLE)},
                               "model": "tesseract"})["markdown"]
    assert "The quick brown fox" in expected and "Second page" in expected
    assert done.stdout == expected + "\n", done.stderr
    # What used to precede the markdown is on standard error instead.
    for line in ["install-deps: build: all system packages present",
                 f"# {tmp_path / 'doc.pdf'}: 2 page(s) by tesseract/default in "]:
        assert line in done.stderr, done.stderr
