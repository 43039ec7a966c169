# Sourced by scripts/sanitize.sh and scripts/fuzz.sh: the clang sanitizer and
# fuzzer build folder and the sanitizer options of every run in it.
build_dir=${SANITIZE_BUILD_DIR:-build-sanitize}
jobs=${JOBS:-$(nproc)}

find_clang() {
  local v
  for v in 19 20 21 22 18 17 16; do
    if command -v "clang++-$v" >/dev/null; then echo "clang++-$v"; return; fi
  done
  command -v clang++ || { echo "sanitize: no clang++ found (scripts/install-deps.sh)" >&2; return 1; }
}

configure_sanitize_build() {
  local cxx
  cxx=$(find_clang)
  local launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  # -g1: line tables are all the sanitizer reports need, and far quicker to
  # compile than full debug information.
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DVANTOREL_SANITIZE=ON -DVANTOREL_FUZZ=ON -DVANTOREL_PYTHON=OFF -DVANTOREL_BENCH=OFF
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
