#!/usr/bin/env bash
# Load test of the track-2 address history (page 1, limit 20) for a busy address, beside
# the database's own rate for the same two statements (pgbench): the core load test's
# "track2" row, on the core load test's sample chain (do not run both at the same time).
#
#   bench/track2.sh            # RUNS=3 runs of DURATION=15 s per side; API_BIN as in bench/core.sh
#
# The table goes to standard output and to bench/results/track2/results.md.
cd "$(dirname "$0")/.." || exit 1
ONLY=track2 CEILING=0 RESULTS=${RESULTS:-$PWD/bench/results/track2} exec bench/core.sh "$@"
