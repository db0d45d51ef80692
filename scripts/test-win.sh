#!/usr/bin/env bash
# The Windows build's tests under wine: the C++ units of build-win/ (every *_tests.exe), then
# the Node tests under test/win/ with the Windows node.exe of the host's own Node version, then
# the whole synchronisations of test/win/system/ (Linux node drives a host under wine). Builds first
# (scripts/build-win.sh; its first run needs the network), then runs the tests; run the tests
# themselves inside a network namespace like the Linux suite:
#   npm run build:win && unshare -n bash -c 'ip link set lo up && bash scripts/test-win.sh --no-build'
# build-win.sh fetches node.exe into the cache; wine's own prefix lives there too.
set -uo pipefail
# Without address randomisation, which every program of the run inherits: this wine has no
# preloader to hold its fixed addresses free, and now and then a program under wine did not
# start ("failed to map the shared user data") when something already lay where they go.
if [[ -z ${VOREL_WIN_FIXED_ADDRESSES:-} ]] && setarch "$(uname -m)" -R true 2>/dev/null; then
  VOREL_WIN_FIXED_ADDRESSES=1 exec setarch "$(uname -m)" -R bash "$0" "$@"
fi
cd "$(dirname "$0")/.."
build=1
[[ "${1:-}" == --no-build ]] && build=0
say() { printf 'test-win: %s\n' "$*"; }

CACHE_ROOT=${VOREL_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vorelsync-win}
WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
if [[ ! -x $WINE ]]; then
  say "wine is missing: bash scripts/setup.sh --win"
  exit 1
fi
if ((build)); then
  bash scripts/build-win.sh || exit 1
fi

# Wine's own error lines only: a program that ends without a word of its own (a child that did
# not start, a crash) leaves them in the output kept of a failed part.
export WINEPREFIX=$CACHE_ROOT/wineprefix WINEDEBUG=-all,err+all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f $WINEPREFIX/.vorel-prefix-1 ]]; then
  say "making the wine prefix (once)"
  mkdir -p "$CACHE_ROOT"
  "$WINE" wineboot -i >/dev/null 2>&1
  # Node 18+ refuses to start on what it takes for an older Windows.
  "$WINE" winecfg /v win10 >/dev/null 2>&1
  # Windows without a display: the tests make windows of Explorer's class.
  "$WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  "${WINE%64}server64" -w 2>/dev/null || wineserver -w 2>/dev/null || true
  touch "$WINEPREFIX/.vorel-prefix-1"
fi

out=$(mktemp -d)
# A folder on another file system (tmpfs), for moves between volumes; wine reaches it through
# its drive Z:, which maps the whole Linux tree.
other=$(mktemp -d -p /dev/shm vorel-win-XXXXXX 2>/dev/null || true)
# The run gets a prefix of its own (scripts/win/prefix-copy.sh says why: sockets under wine
# follow the network namespace of the prefix's server).
export WINEPREFIX=$out/wineprefix
bash scripts/win/prefix-copy.sh "$CACHE_ROOT/wineprefix" "$WINEPREFIX" || exit 1
wineserver_bin=$(dirname "$WINE")/wineserver64
[[ -x $wineserver_bin ]] || wineserver_bin=wineserver
trap '"$wineserver_bin" -k 2>/dev/null; rm -rf "$out" ${other:+"$other"}; [[ -n ${small:-} ]] && umount "$small" && rmdir "$small"' EXIT
[[ -n $other ]] && export VOREL_TEST_OTHER_VOLUME="Z:${other//\//\\}"
status=0
# Where the output of a failed part is kept (the run's own folder goes at its end).
kept=$PWD/build-win/test-win-failed/$(date +%Y%m%d-%H%M%S)

# A Linux path as wine's drive Z: (the whole Linux tree) shows it.
winPath() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }
# A volume of 8 MiB (a tmpfs; mounting needs root), for the transfers' full-disk case.
small=$(mktemp -d) && mount -t tmpfs -o size=8m vorel-small "$small" 2>/dev/null &&
  export VOREL_TEST_SMALL_VOLUME=$(winPath "$small") || { rmdir "$small"; small=; }
# The units' test servers are Node scripts: node.exe runs them, and they make their
# certificates with openssl.exe (build-win.sh makes it beside the libraries).
prefix=$(sed -n 's/^VOREL_WIN_DEPS:[A-Z]*=//p' build-win/CMakeCache.txt 2>/dev/null)
node_dir=$CACHE_ROOT/node-win-x64-$(node -p process.versions.node)
if [[ ! -f $node_dir/node.exe || ! -f $prefix/bin/openssl.exe ]]; then
  say "node.exe or openssl.exe is missing: npm run build:win makes them"
  exit 1
fi
export VOREL_TEST_NODE=$(winPath "$node_dir/node.exe") VOREL_SOURCE_DIR=$(winPath "$PWD")
export WINEPATH=$(winPath "$prefix/bin") OPENSSL_CONF=$(winPath /etc/ssl/openssl.cnf)
# Cases left out under wine, each with its reason. Wine cannot show them: a read-only database
# file that a process running as root (as wine does here) still writes; symbolic links, which
# wine does not make (they hold on Windows and run in the Linux suite); and an untrusted CA:
# CurlOptionsTest.AnUntrustedCertificateIsRefused (no CA file named: libcurl leaves the chain to
# Schannel's own check in the handshake, which wine 8's Schannel never makes; with a CA file
# named libcurl checks the chain itself, CurlOptionsTest.TheNamedCaFileDecides).
declare -A KNOWN=(
  [db]="SchemaTest.ReadOnly*"
  [engine]="ScanTest.FirstScanRecordsNewItemsAndLeavesOutWhatIsNotSynchronised:EventsTest.EventPathsThatAreNotPlainOrPassThroughALinkAreIgnored:ApplierTest.NothingBehindALinkInTheSyncFolderIsTouched"
  [transfer]="CurlOptionsTest.AnUntrustedCertificateIsRefused"
)
# The binaries whose tests mostly wait (servers, time-outs) run in shards, all at once.
declare -A SHARDS=([transfer]=4 [session]=2 [engine]=2)

# The test folders that death tests' children make (on Windows a death test runs the program
# again, and the child ends before its clean-up) are removed after the run: those this run
# added to wine's temporary folder, so that another run sharing the prefix keeps its own.
temp_dirs() { find "$WINEPREFIX"/drive_c/users/*/Temp -maxdepth 1 -name 'vorel-*' 2>/dev/null | sort; }
temp_dirs >"$out/temp-before"
clean_temp() {
  temp_dirs | comm -13 "$out/temp-before" - | while read -r d; do rm -rf "$d"; done
}

# Standard output and error go to files: wine's console layer does not serve pipes well. The
# binaries (or shards of one) run side by side, the longest first, at most three per core (more
# make the servers' answers late enough to fail the tests that time them); the results are
# shown in order.
start=$SECONDS
runs=()
most=$((3 * $(nproc 2>/dev/null || echo 2)))
mapfile -t exes < <(printf '%s\n' build-win/{transfer,session,engine,controller}_tests.exe;
  ls build-win/*_tests.exe | grep -v -E '/(transfer|session|engine|controller)_tests')
for exe in "${exes[@]}"; do
  [[ -f $exe ]] || continue
  name=$(basename "$exe" _tests.exe)
  filter=()
  [[ -n ${KNOWN[$name]:-} ]] && filter=("--gtest_filter=-${KNOWN[$name]}")
  shards=${SHARDS[$name]:-1}
  for ((i = 0; i < shards; i++)); do
    while (($(jobs -rp | wc -l) >= most)); do wait -n; done
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
      "$WINE" "$exe" "${filter[@]}" >"$out/$name.$i.out" 2>"$out/$name.$i.err" &
    runs+=("$name.$i:$!")
  done
done
for job in "${runs[@]}"; do
  part=${job%%:*}
  say "$part units"
  if wait "${job#*:}"; then
    ms=$(sed -n 's/^\[==========\] .*(\([0-9]*\) ms total)\r*$/\1/p' "$out/$part.out")
    echo "$(grep -E '^\[  PASSED  \]' "$out/$part.out")${ms:+ in $((ms / 1000)) s}"
  else
    status=1
    grep -E '^\[  FAILED  \]|Failure' -A6 "$out/$part.out" | head -100
    tail -5 "$out/$part.err"
    # The whole output stays for what fails only now and then.
    mkdir -p "$kept" && cp "$out/$part.out" "$out/$part.err" "$kept/"
    say "the whole output of $part: $kept/$part.out and .err"
  fi
done
clean_temp
say "C++ units: $((SECONDS - start)) s"

start=$SECONDS
# test/win/*.test.js run inside node.exe; test/win/system/*.test.js are whole synchronisations
# that run in Linux node (better-sqlite3, the service double) and start their host under wine.
mapfile -t node_tests < <(find test/win -maxdepth 1 -name '*.test.js' 2>/dev/null | sort)
for t in "${node_tests[@]}"; do
  say "node.exe $t"
  if VOREL_WIN_BUILD=build-win "$WINE" "$node_dir/node.exe" --test "$t" >"$out/node.out" 2>"$out/node.err"; then
    grep -E '^# (pass|fail)' "$out/node.out"
  else
    status=1
    cat "$out/node.out" | tail -60
    tail -20 "$out/node.err"
  fi
done
say "node.exe tests: $((SECONDS - start)) s"

start=$SECONDS
mapfile -t system_tests < <(find test/win/system -name '*.test.js' 2>/dev/null | sort)
if ((${#system_tests[@]})); then
  say "whole synchronisations with the host under wine: ${system_tests[*]}"
  # Linux node and Linux openssl (the double's certificates): not the units' Windows settings.
  env -u OPENSSL_CONF -u WINEPATH node --test --test-concurrency="${VOREL_JOBS:-$(nproc 2>/dev/null || echo 2)}" "${system_tests[@]}" >"$out/system.out" 2>&1 &&
    grep -E '^# (pass|fail|todo)' "$out/system.out" || {
    status=1
    grep -v '^    at ' "$out/system.out" | tail -80
    mkdir -p "$kept" && cp "$out/system.out" "$kept/"
    say "the whole output: $kept/system.out"
  }
fi
say "whole synchronisations: $((SECONDS - start)) s"
exit $status
