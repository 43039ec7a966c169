#!/usr/bin/env bash
# Installs the system packages the build, tests and local engines need, on
# Debian 12 or 13. Quick when everything is present already.
set -euo pipefail

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# clang 19 (with its sanitizer and libFuzzer runtimes) is packaged on both
# Debian 12 and 13; it builds the sanitizer and fuzz folder.
# Boost 1.81 is the first Debian Boost with Process v2 on Debian 12; Debian 13's
# default Boost is newer, so take that where 1.81 is not packaged.
boost_pkg=libboost1.81-dev
wanted=(build-essential cmake ninja-build pkg-config
        libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
        libgtest-dev libgmock-dev libutf8proc-dev
        tesseract-ocr tesseract-ocr-eng poppler-utils
        python3-dev python3-venv
        clang-19 libclang-rt-19-dev)

missing=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

if ! have_pkg libboost1.81-dev && ! have_pkg libboost1.83-dev && ! have_pkg libboost-dev-all; then
  need_boost=1
else
  need_boost=0
fi
for p in "${wanted[@]}"; do have_pkg "$p" || missing+=("$p"); done

# The Python module needs CMake 3.26 or newer (stable-ABI modules); Debian
# 12's own CMake is 3.25, so an older one is replaced by PyPI's in a venv.
ensure_cmake() {
  local v
  v=$(cmake --version 2>/dev/null | sed -n 's/^cmake version \([0-9]*\.[0-9]*\).*/\1/p')
  if [ -n "$v" ] && printf '3.26\n%s\n' "$v" | sort -V -C; then return 0; fi
  local tools=/opt/vantorel-tools
  echo "install-deps: CMake ${v:-missing} is older than 3.26; installing it from PyPI into $tools"
  "${sudo_cmd[@]}" python3 -m venv "$tools"
  "${sudo_cmd[@]}" "$tools/bin/pip" install -q 'cmake>=3.26'
  for tool in cmake ctest; do "${sudo_cmd[@]}" ln -sf "$tools/bin/$tool" /usr/local/bin/$tool; done
  hash -r
}

if [ "${#missing[@]}" -eq 0 ] && [ "$need_boost" -eq 0 ]; then
  ensure_cmake
  echo "install-deps: all system packages present"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
if [ "$need_boost" -eq 1 ]; then
  if apt-cache show libboost1.81-dev >/dev/null 2>&1; then
    boost_pkg=libboost1.81-dev
  else
    boost_pkg=libboost-dev
  fi
  missing+=("$boost_pkg")
fi
echo "install-deps: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
ensure_cmake
