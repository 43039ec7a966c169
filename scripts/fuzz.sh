#!/usr/bin/env bash
# Runs every fuzz target (fuzz/*_fuzz.cpp) for SECONDS each (default 60),
# from seeds made of the test fixtures plus what earlier runs found. Builds
# the clang sanitizer folder first unless FUZZ_NO_BUILD=1. Inputs that crash
# a target are kept in $build_dir/fuzz-findings/<target>/ and fail the run.
# FUZZ_PARALLEL targets run at once (default: the number of cores).
#   bash scripts/fuzz.sh 600            # ten minutes each
#   FUZZ_TARGETS="text_fuzz" bash scripts/fuzz.sh 60
#   FUZZ_ARGS="-seed=7" bash scripts/fuzz.sh 600   # more libFuzzer flags
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
source scripts/sanitize-env.sh
if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
  bash scripts/install-deps.sh build test sanitize
  configure_sanitize_build >/dev/null
fi
targets=${FUZZ_TARGETS:-$(for f in fuzz/*_fuzz.cpp; do basename "$f" .cpp; done)}
if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
  # shellcheck disable=SC2086
  cmake --build "$build_dir" -j "$jobs" --target $targets
fi

seeds="$build_dir/fuzz-seeds"
rm -rf "$seeds"
python3 scripts/fuzz_seeds.py "$seeds"

# The leak checker stays on: a leak is a finding too. Stop at the first
# report, keep going past slow inputs up to the timeout.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:allocator_may_return_null=1
parallel=${FUZZ_PARALLEL:-$(nproc)}
logs="$build_dir/fuzz-logs"
mkdir -p "$logs"

run_one() {
  local t=$1 corpus="$build_dir/fuzz-corpus/$1" findings="$build_dir/fuzz-findings/$1"
  mkdir -p "$corpus" "$findings" "$seeds/$t"
  if "$build_dir/$t" "$corpus" "$seeds/$t" -max_total_time="$seconds" -timeout=20 \
      -rss_limit_mb=4096 -max_len=16384 -print_final_stats=1 \
      -artifact_prefix="$findings/" ${FUZZ_ARGS:-} >"$logs/$t.log" 2>&1; then
    echo "fuzz: $t: ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$t.log" | grep -o '[0-9]*$') runs in ${seconds}s)"
  else
    echo "fuzz: $t: FAILED, see $logs/$t.log and $findings/"
    tail -n 40 "$logs/$t.log"
    return 1
  fi
}

status=0
running=0
pids=()
for t in $targets; do
  run_one "$t" & pids+=($!)
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do wait -n || status=1; running=$((running - 1)); done
if [ "$status" -ne 0 ]; then echo "fuzz: a target failed"; exit 1; fi
echo "fuzz: all targets ran ${seconds}s each without a finding"
