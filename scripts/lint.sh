#!/usr/bin/env bash
# The style checks, also `npm run lint`: clang-format and clang-tidy over src/ (clang-tidy with
# build/'s compile commands), and ESLint over the JavaScript (eslint.config.js). Every check
# runs; the script fails when any of them finds something. --fix rewrites the formatting (C++)
# and what ESLint can mend by itself, then checks the rest. VOREL_JOBS sets how many files
# clang-tidy reads at once (default: every core). Not part of npm test.
set -uo pipefail
cd "$(dirname "$0")/.."
fix=false
[[ "${1:-}" == --fix ]] && fix=true
jobs=${VOREL_JOBS:-$(nproc 2>/dev/null || echo 2)}
failed=()

mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h')
if $fix; then
  clang-format -i "${files[@]}" || failed+=(clang-format)
else
  clang-format --dry-run --Werror "${files[@]}" || failed+=(clang-format)
fi

[[ -f build/compile_commands.json ]] || bash scripts/build.sh || exit 1
# The Windows sources are checked by the Windows build; this platform has no headers for them.
mapfile -t sources < <(git ls-files 'src/*.cpp' ':!:src/*_win.cpp' ':!:src/*_win_*.cpp')
# Findings go to standard output; the counts clang-tidy prints on standard error are left out.
printf '%s\0' "${sources[@]}" |
  xargs -0 -P "$jobs" -n 1 clang-tidy -p build --quiet --warnings-as-errors='*' \
    2> >(grep -v -E '^[0-9]+ warnings? (generated|treated as errors)\.$' >&2) ||
  failed+=(clang-tidy)

eslint=(node_modules/.bin/eslint double scriptside scripts test bench eslint.config.js)
if $fix; then "${eslint[@]}" --fix || failed+=(eslint); else "${eslint[@]}" || failed+=(eslint); fi

if ((${#failed[@]})); then
  echo "lint: findings of ${failed[*]}" >&2
  exit 1
fi
echo "lint: clean"
