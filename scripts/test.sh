#!/usr/bin/env bash
# The whole test run: set-up, build, the C++ units through CTest, the Node tests.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
bash scripts/build.sh || exit 1
jobs=${VOREL_JOBS:-$(nproc 2>/dev/null || echo 2)}
status=0
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
# Only *.test.js files are tests; helpers and servers beside them are not. test/win holds the
# Windows build's tests, which scripts/test-win.sh runs under wine.
mapfile -t node_tests < <(find test -path test/win -prune -o -name '*.test.js' -print | sort)
node --test --test-concurrency="$jobs" "${node_tests[@]}" || status=1
exit $status
