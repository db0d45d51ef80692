#!/usr/bin/env bash
# npm start: set up, build, then the demo (scripts/demo.js).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec node scripts/demo.js
