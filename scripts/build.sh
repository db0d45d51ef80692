#!/usr/bin/env bash
# Configures and builds the engine, the Node module and the C++ tests into build/.
# VOREL_SANITIZE=1 builds into build-asan/ with AddressSanitizer and UBSan (no Node module).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VOREL_JOBS:-$(nproc 2>/dev/null || echo 2)}
if [[ "${VOREL_SANITIZE:-0}" == 1 ]]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVOREL_SANITIZE=ON -DVOREL_ADDON=OFF >/dev/null
  cmake --build build-asan -j "$jobs"
else
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$jobs"
fi
