#!/usr/bin/env bash
# Builds the core and its C++ tests under AddressSanitizer and
# UndefinedBehaviorSanitizer in a folder of their own and runs the tests;
# any sanitizer report fails the run. No Python module, no benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir=${SANITIZE_BUILD_DIR:-build-sanitize}
jobs=$(nproc)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTOREL_SANITIZE=ON \
  -DVANTOREL_PYTHON=OFF -DVANTOREL_BENCH=OFF -DCMAKE_CXX_FLAGS="-O1"
cmake --build "$build_dir" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600
