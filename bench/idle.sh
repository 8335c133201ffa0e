#!/usr/bin/env bash
# Starts the server (no database: the measured path needs none) and runs bench/idle.py
# against it: 15,000 idle keep-alive connections, a newcomer among them, and 1,000
# unfinished 64 KiB heads, with the server's threads and resident memory at each step.
#   bench/idle.sh [BUILD_DIR]     (default build; the server must be built there)
#   IDLE=15000 HEADS=1000
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/pgcluster.sh

BUILD_DIR=${1:-build}
SERVER=$BUILD_DIR/explorer-api
[ -x "$SERVER" ] || { echo "no server binary at $SERVER: build it first" >&2; exit 1; }
# The client side holds as many descriptors as the server.
ulimit -n "$(ulimit -Hn)"

LOG=$(mktemp /tmp/explorer-idle-XXXXXX.log)
SERVER_PID=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -f "$LOG"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

SERVER_PORT=$(free_port)
env -i PATH="$PATH" TZ=UTC PORT="$SERVER_PORT" \
  DB_HOST=127.0.0.1 DB_PORT="$(free_port)" DB_USER=explorer DB_PASSWORD=unused DB_NAME=explorer \
  JWT_SECRET="$(openssl rand -hex 32)" \
  "$SERVER" 2>"$LOG" &
SERVER_PID=$!
wait_for_port "$SERVER_PORT" || { echo "server did not start:" >&2; cat "$LOG" >&2; exit 1; }
echo "server pid $SERVER_PID, open-file limit $(awk '/open files/ {print $4}' /proc/$SERVER_PID/limits)," \
  "$(nproc) CPUs"

RC=0
/usr/bin/python3 bench/idle.py --port "$SERVER_PORT" --pid "$SERVER_PID" \
  --idle "${IDLE:-15000}" --heads "${HEADS:-1000}" || RC=$?
kill -0 "$SERVER_PID" 2>/dev/null || { echo "the server exited"; RC=1; }
exit "$RC"
