#!/usr/bin/env bash
# The libFuzzer targets (src/*/*_fuzz.cpp), built with clang into build-fuzz/. Not part of
# npm test.
#   bash scripts/fuzz.sh build           builds every target
#   bash scripts/fuzz.sh run [SECONDS]   builds, then runs each target for SECONDS (60)
# Installs clang first when it is missing (scripts/setup.sh --fuzz). A run first checks that
# the build stops on undefined behaviour (test/fuzz/ub_canary.cpp). Each target starts from
# its seeds (src/<dir>/<target>_seeds/, only read) and the inputs it kept before
# (build-fuzz/corpus/<target>/, where new ones go), with <target>.dict beside its source when
# there is one. A target stops at its first fault and saves the input as
# build-fuzz/artifacts/<target>/crash-* (or leak-*, timeout-*, oom-*); the others still run,
# and the script then ends with status 1. Each target's output is in build-fuzz/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

command=${1:-}
seconds=${2:-60}
if [[ "$command" != build && "$command" != run ]] || ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bash scripts/fuzz.sh build | run [SECONDS]" >&2
  exit 2
fi

bash scripts/setup.sh --fuzz
jobs=${VOREL_JOBS:-$(nproc 2>/dev/null || echo 2)}
mapfile -t sources < <(find src -name '*_fuzz.cpp' | sort)
targets=()
for src in "${sources[@]}"; do targets+=("$(basename "$src" .cpp)"); done

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVOREL_FUZZ=ON -DVOREL_ADDON=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$jobs" --target ub_canary "${targets[@]}"
[[ "$command" == build ]] && exit 0

# Undefined behaviour in the canary's one input must end its run with that input saved.
canary=build-fuzz/canary
rm -rf "$canary"
mkdir -p "$canary/corpus" "$canary/artifacts"
printf 'ub' >"$canary/corpus/trigger"
if build-fuzz/ub_canary -runs=100 -artifact_prefix="$canary/artifacts/" "$canary/corpus" \
  >"$canary/log" 2>&1 || ! compgen -G "$canary/artifacts/crash-*" >/dev/null; then
  echo "fuzz: the build does not stop on undefined behaviour (see $canary/log)" >&2
  exit 1
fi
echo "fuzz: a sanitizer report stops the run and saves its input"

status=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  dir=$(dirname "${sources[$i]}")
  corpus=build-fuzz/corpus/$target
  artifacts=build-fuzz/artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  args=(-max_total_time="$seconds" -artifact_prefix="$artifacts/" -print_final_stats=1)
  [[ -f "$dir/$target.dict" ]] && args+=(-dict="$dir/$target.dict")
  inputs=("$corpus")
  [[ -d "$dir/${target}_seeds" ]] && inputs+=("$dir/${target}_seeds")
  echo "fuzz: $target for ${seconds} s"
  if build-fuzz/"$target" "${args[@]}" "${inputs[@]}" >"build-fuzz/$target.log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "build-fuzz/$target.log" |
      sed "s/^/  /"
  else
    echo "fuzz: $target stopped on a fault: input in $artifacts/, output in build-fuzz/$target.log" >&2
    status=1
  fi
done
exit $status
