#!/usr/bin/env bash
# Installs the Debian packages (Debian 12 or 13) that the named commands need,
# only those that are missing; quick when everything is present already.
#   build     the core, the Python module and parsing with Tesseract
#             (scripts/demo.sh, pip install .)
#   test      build, plus GoogleTest and openssl for the C++ tests
#             (scripts/test.sh)
#   sanitize  test, plus clang 19 with its sanitizer and libFuzzer runtimes
#             (scripts/sanitize.sh, scripts/fuzz.sh)
# With no argument it installs all of them. Installing needs root: run it as
# root or as a user who may use sudo.
#   bash scripts/install-deps.sh build
set -euo pipefail

build_pkgs=(build-essential cmake ninja-build pkg-config
            libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libutf8proc-dev
            python3-dev python3-venv
            tesseract-ocr tesseract-ocr-eng poppler-utils)
# openssl makes the self-signed certificate of the TLS verification test.
test_pkgs=(libgtest-dev libgmock-dev openssl)
# clang 19 is packaged on both Debian 12 and 13.
sanitize_pkgs=(clang-19 libclang-rt-19-dev)

sets=("$@")
[ "${#sets[@]}" -gt 0 ] || sets=(build test sanitize)
wanted=("${build_pkgs[@]}")
for s in "${sets[@]}"; do
  case "$s" in
    build) ;;
    test) wanted+=("${test_pkgs[@]}") ;;
    sanitize) wanted+=("${test_pkgs[@]}" "${sanitize_pkgs[@]}") ;;
    *) echo "install-deps: unknown set '$s' (build, test, sanitize)" >&2; exit 2 ;;
  esac
done

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
declare -A seen=()
for p in "${wanted[@]}"; do
  [ -n "${seen[$p]:-}" ] && continue
  seen[$p]=1
  have_pkg "$p" || missing+=("$p")
done
# Boost 1.81 is the first Debian Boost with Process v2 on Debian 12; Debian
# 13's default Boost is newer, so take that where 1.81 is not packaged.
need_boost=1
for p in libboost1.81-dev libboost1.83-dev libboost-dev-all; do
  if have_pkg "$p"; then need_boost=0; break; fi
done

# Root runs the package tools itself; anyone else goes through sudo.
as_root=()
need_root() {
  [ "$(id -u)" -eq 0 ] && return 0
  if ! command -v sudo >/dev/null; then
    echo "install-deps: missing $*; run this as root or install sudo" >&2
    exit 1
  fi
  as_root=(sudo)
}

# The Python module needs CMake 3.26 or newer (stable-ABI modules); Debian
# 12's own CMake is 3.25, so an older one is replaced by PyPI's in a venv
# linked from /usr/local/bin. Judged by the cmake on Debian's default PATH,
# which every user has, not by the caller's: root's may hold a newer one
# (pyenv, ~/.local/bin) that nobody else sees.
ensure_cmake() {
  local tools=/opt/vantorel-tools cmake='' v='' dir found
  for dir in /usr/local/bin /usr/bin; do
    if [ -x "$dir/cmake" ]; then cmake=$dir/cmake; break; fi
  done
  [ -z "$cmake" ] ||
    v=$("$cmake" --version 2>/dev/null | sed -n 's/^cmake version \([0-9]*\.[0-9]*\).*/\1/p')
  if [ -n "$v" ] && printf '3.26\n%s\n' "$v" | sort -V -C; then return 0; fi
  need_root "CMake 3.26"
  found="no cmake in /usr/local/bin or /usr/bin"
  [ -z "$cmake" ] || found="$cmake is ${v:-unreadable}, older than 3.26"
  echo "install-deps: $found; installing CMake from PyPI into $tools"
  # Debian's python3, not the caller's: a pyenv one under /root would leave
  # the venv's scripts unusable for other users; umask 022 so they can read it.
  (
    umask 022
    "${as_root[@]}" /usr/bin/python3 -m venv "$tools"
    "${as_root[@]}" "$tools/bin/pip" install -q 'cmake>=3.26'
    for tool in cmake ctest; do "${as_root[@]}" ln -sf "$tools/bin/$tool" /usr/local/bin/$tool; done
  )
  hash -r
}

if [ "${#missing[@]}" -eq 0 ] && [ "$need_boost" -eq 0 ]; then
  ensure_cmake
  echo "install-deps: ${sets[*]}: all system packages present"
  exit 0
fi

need_root "${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
if [ "$need_boost" -eq 1 ]; then
  if apt-cache show libboost1.81-dev >/dev/null 2>&1; then
    missing+=(libboost1.81-dev)
  else
    missing+=(libboost-dev)
  fi
fi
echo "install-deps: ${sets[*]}: installing ${missing[*]}"
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
ensure_cmake
