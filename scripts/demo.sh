#!/usr/bin/env bash
# The main job: parse the project's sample PDF (examples/sample.pdf, made by
# scripts/make_sample_pdf.py) offline with the local Tesseract engine and
# print its markdown. No API key and no network are needed for the parse;
# the first run installs the system packages and builds the module (later
# runs build nothing that is up to date). Standard output is the markdown
# alone (`demo.sh doc.pdf > doc.md`); package checks, the build's progress
# and the summary line go to standard error.
set -euo pipefail
# A document named on the command line is taken from where the command was
# run; the script itself works from the project's root.
document=examples/sample.pdf
if [ $# -gt 0 ]; then
  case $1 in
    /*) document=$1 ;;
    *) document=$PWD/$1 ;;
  esac
fi
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build >&2
build_dir=${BUILD_DIR:-build}
# A first configure leaves the C++ tests out: GoogleTest belongs to the test
# command. A folder the test command configured keeps its setting.
tests=()
[ -f "$build_dir/CMakeCache.txt" ] || tests=(-DVANTOREL_TESTS=OFF)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests[@]}" >&2
# Only the module and what it links: the build tree stages an importable
# package under $build_dir/python.
cmake --build "$build_dir" -j "$(nproc)" --target _core >&2
python=$(sed -n 's/^_\{0,1\}Python_EXECUTABLE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" | head -n 1)
PYTHONPATH="$build_dir/python" "${python:-python3}" - "$document" <<'EOF'
import sys

import vantorel

result = vantorel.parse({"input": {"kind": "path", "path": sys.argv[1]}, "model": "tesseract"})
pages = len(result["pages"])
print(f"# {sys.argv[1]}: {pages} page(s) by {result['model']} in {result['latency_ms']} ms\n",
      file=sys.stderr)
print(result["markdown"])
EOF
