#!/usr/bin/env bash
# Installs what is missing, builds the core and the Python module once, runs
# every C++ test, then the Python tests against the module this build made.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build test
build_dir=${BUILD_DIR:-build}
jobs=$(nproc)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOREL_TESTS=ON
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 300

# The Python tests' own tools live in a virtual environment under the build
# directory; it is made once and updated only when the requirements change.
venv="$build_dir/venv"
python=${PYTHON:-python3}
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
stamp="$venv/.requirements-dev.sha256"
want=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  echo "$want" > "$stamp"
fi
# pytest exits non-zero when it collects no test (5), so an empty run fails.
PYTHONPATH="$build_dir/python" "$venv/bin/python" -m pytest python/tests -q -p no:cacheprovider
