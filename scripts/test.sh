#!/usr/bin/env bash
# The whole test run: set-up, build, the C++ units through CTest, the Node tests, then the
# Windows build's tests under wine (scripts/test-win.sh). The Windows build runs at the lowest
# priority beside the Linux tests, which mostly wait, so that it costs little of the run's time.
#   VOREL_WIN=0 npm test   without the Windows part (npm run test:win runs it alone)
set -uo pipefail
cd "$(dirname "$0")/.."
say() { printf 'test: %s\n' "$*"; }
bash scripts/setup.sh --test || exit 1
bash scripts/build.sh || exit 1
jobs=${VOREL_JOBS:-$(nproc 2>/dev/null || echo 2)}
status=0

# The Windows part needs the cross compiler and wine (setup installs them when it can), and in
# the cache outside the clone the Windows libraries and node.exe: build-win.sh builds what is
# missing, which needs the network once per machine. Without them it is left out, and said so.
win=0
win_log=build-win/build.log
if [[ ${VOREL_WIN:-1} == 0 ]]; then
  say "the Windows build left out (VOREL_WIN=0)"
elif ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || { ! command -v wine64 >/dev/null && [[ ! -x /usr/lib/wine/wine64 ]]; }; then
  say "the Windows build left out: no cross compiler or wine (npm run setup installs them)"
else
  win=1
  win_start=$SECONDS
  mkdir -p build-win
  {
    nice -n 19 bash scripts/build-win.sh
    built=$?
    echo "the Windows build took $((SECONDS - win_start)) s"
    exit $built
  } >"$win_log" 2>&1 &
  win_build=$!
fi

ctest --test-dir build --output-on-failure -j "$jobs" || status=1
# Only *.test.js files are tests; helpers and servers beside them are not. test/win holds the
# Windows build's tests, which scripts/test-win.sh runs under wine.
mapfile -t node_tests < <(find test -path test/win -prune -o -name '*.test.js' -print | sort)
node --test --test-concurrency="$jobs" "${node_tests[@]}" || status=1

if ((win)); then
  linux_end=$((SECONDS - win_start))
  wait "$win_build"
  built=$?
  say "$(tail -1 "$win_log") beside the Linux tests, which ended $linux_end s after it began"
  if ((built == 3)); then
    tail -5 "$win_log"
    say "the Windows build left out: what it needs could not be fetched (the network, once per machine; npm run setup)"
  elif ((built != 0)); then
    tail -40 "$win_log"
    say "the Windows build failed (the whole log: $win_log)"
    status=1
  else
    start=$SECONDS
    bash scripts/test-win.sh --no-build || status=1
    say "the Windows tests: $((SECONDS - start)) s"
  fi
fi
exit $status
