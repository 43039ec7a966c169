#!/usr/bin/env bash
# Builds the core, its C++ tests and the fuzz targets with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer in a folder of their own,
# and runs the tests; any sanitizer report fails the run. The same folder
# serves scripts/fuzz.sh, so CI compiles the code only once more. No Python
# module, no benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build test sanitize
source scripts/sanitize-env.sh
configure_sanitize_build
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600
