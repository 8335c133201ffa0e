#!/usr/bin/env bash
# Starts a throwaway PostgreSQL with the sample chain, the node and the server, signs in a
# track-2, a track-3 and a track-4 wallet, and runs bench/hostile.py against the server
# (extra arguments go to it, e.g. --quick). Needs explorer-api built in BUILD (default
# build-rel). Output also in bench/results/hostile/results.txt.
set -uo pipefail
source "$(dirname "$0")/soak/env.sh"
trap soak_cleanup EXIT
OUT=${OUT:-$SOAK_ROOT/bench/results/hostile}
mkdir -p "$OUT"
[ -x "$BUILD/explorer-api" ] || { echo "build explorer-api in $BUILD first" >&2; exit 1; }
# The 10,000 idle connections need the descriptors, on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

soak_start_postgres || exit 1
soak_start_node || exit 1
soak_start_server "" || exit 1
T2=$(sign_in "$TRACK2_KEY" 2) && T3=$(sign_in "$TRACK3_KEY" 3) && T4=$(sign_in "$TRACK4_KEY" 4) ||
  { echo "sign-in failed" >&2; exit 1; }
soak_log "server pid $SERVER_PID, descriptor limit $(awk '/open files/ {print $4}' /proc/$SERVER_PID/limits)"
/usr/bin/python3 "$SOAK_ROOT/bench/hostile.py" --port "$API_PORT" --token "$T2" --token3 "$T3" --token4 "$T4" \
  --psql "$PGBIN/psql -h $PG_DIR -p $PG_PORT -U explorer -d explorer -X" \
  --pg-log "$SOAK_WORK/pg/postgres.log" --pid "$SERVER_PID" "$@" | tee "$OUT/results.txt"
RC=${PIPESTATUS[0]}
kill -0 "$SERVER_PID" 2>/dev/null || { echo "the server exited" | tee -a "$OUT/results.txt"; RC=1; }
server_log_extract "$OUT/api.log"
exit "$RC"
