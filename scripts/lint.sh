#!/usr/bin/env bash
# clang-format check (or --fix to rewrite) and clang-tidy over src/, using build/'s compile
# commands. Not part of npm test.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h')
if [[ "${1:-}" == --fix ]]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
fi
[[ -f build/compile_commands.json ]] || bash scripts/build.sh
mapfile -t sources < <(git ls-files 'src/*.cpp' | grep -v '/addon/')
clang-tidy -p build --quiet "${sources[@]}"
