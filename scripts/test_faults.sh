#!/usr/bin/env bash
# The whole fault sweep of the synchronisation table: every route and endpoint of the service
# double with every fault it injects (about 130 runs, long: delays and no-answers past the
# transfer time-out of 60 s). Builds first. VOREL_FAULTS=<text> runs the runs whose name holds
# the text; VOREL_FAULT_JOBS sets how many run at once (2).
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh || exit 1
VOREL_FAULTS=${VOREL_FAULTS:-all} node --test test/sync/faults.test.js
