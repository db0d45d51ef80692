#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages, then the npm packages, then
# the libraries of the Windows build (built once per machine into a cache outside the clone;
# scripts/build-win.sh). Safe to run again; it only installs and builds what is missing. Run it
# with the network (not inside a network namespace).
#   --fuzz    the fuzz build's tool chain instead (clang with its sanitizer and libFuzzer
#             runtimes; scripts/fuzz.sh asks for it), and no npm packages
#   --no-win  without the Windows cross tools (mingw-w64), wine and the Windows libraries;
#             VOREL_WIN=0 does the same (then npm test leaves the Windows build out)
#   --win     the Windows part too (the default; kept for older instructions)
#   --test    what npm test asks for before its run: the packages, the Windows tools where
#             they can be installed (without the network they are left out, not a failure);
#             npm test builds the Windows libraries itself (scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz=0
win=${VOREL_WIN:-1}
test_run=0
case "${1:-}" in
  --fuzz) fuzz=1 win=0 ;;
  --win) win=1 ;;
  --no-win) win=0 ;;
  --test) test_run=1 ;;
esac

# Beyond the libraries and the tool chain: openssl makes the tests' certificate authorities
# and the benchmarks' data, python3 and make build npm packages from source when no prebuilt
# binary fits, curl and python3 serve the transfer benchmark, clang-format and clang-tidy are
# the C++ half of scripts/lint.sh (ESLint, its other half, is an npm package).
DEB_PACKAGES=(libsqlite3-dev libcurl4-openssl-dev libjansson-dev libuv1-dev libssl-dev
  ca-certificates pkg-config cmake g++ libgtest-dev libgmock-dev openssl python3 make curl
  clang-format clang-tidy git)
((fuzz)) && DEB_PACKAGES+=(clang libclang-rt-dev)
# The Windows build: the cross compiler with POSIX threads (std::thread), wine to run its
# programs, tclsh for SQLite's amalgamation, dpkg-dev for apt-get source.
WIN_PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev wine64 tcl dpkg-dev xz-utils)
[[ $win == 1 && $test_run == 0 ]] && DEB_PACKAGES+=("${WIN_PACKAGES[@]}")

not_installed() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}
mapfile -t missing < <(not_installed "${DEB_PACKAGES[@]}")
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
      SUDO=sudo
    else
      echo "setup: these Debian packages are missing and installing them needs root:" >&2
      echo "  apt-get install ${missing[*]}" >&2
      exit 1
    fi
  else
    SUDO=
  fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A test run takes the Windows tools when they can be had; without them (no network, no root)
# npm test leaves the Windows part out and says so.
if [[ $win == 1 && $test_run == 1 ]]; then
  mapfile -t missing < <(not_installed "${WIN_PACKAGES[@]}")
  if ((${#missing[@]})); then
    SUDO=
    [[ $(id -u) -ne 0 ]] && SUDO=sudo
    echo "setup: installing the Windows tools ${missing[*]}"
    { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq \
      --no-install-recommends "${missing[@]}"; } </dev/null || echo "setup: the Windows tools could not be installed; npm test leaves the Windows part out"
  fi
fi

((fuzz)) && exit 0

# npm packages: install when node_modules is missing or older than the lock file.
if [[ ! -d node_modules || package-lock.json -nt node_modules/.package-lock.json ]]; then
  echo "setup: installing npm packages"
  npm ci --no-fund --no-audit
fi

# The Windows build's libraries and the tests' node.exe: the first time on a machine this takes
# minutes (about 3 on 7 cores; see the README for two); afterwards it finds them built.
if [[ $win == 1 && $test_run == 0 ]]; then
  bash scripts/build-win.sh --deps-only
fi
