#!/usr/bin/env bash
# Times fileDigest against md5sum over a 1 GiB file in a temporary folder and prints the ratio.
# Usage: bash bench/digest.sh [SIZE_MIB] [ROUNDS]     (defaults: 1024 MiB, 3 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
rounds=${2:-3}
build=${VOREL_BUILD_DIR:-build}
if [[ ! -x "$build/bench_digest" ]]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j4 --target bench_digest >/dev/null
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorel-bench-digest-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
file="$tmp/data.bin"
echo "making ${size_mib} MiB of random data in $tmp ..."
# A fast pseudo-random stream (head ends the encryption early, so the pipe's status is ignored).
{ openssl enc -aes-128-ctr -pass pass:vorel -nosalt -pbkdf2 </dev/zero 2>/dev/null || true; } |
  head -c "$((size_mib * 1024 * 1024))" >"$file"
[[ $(stat -c %s "$file") -eq $((size_mib * 1024 * 1024)) ]] || { echo "could not make the file" >&2; exit 1; }
cat "$file" >/dev/null  # both sides read from the page cache
"$build/bench_digest" "$file" "$rounds"
