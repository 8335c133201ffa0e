#!/usr/bin/env bash
# Idle connections and unfinished heads against a server without a database (the paths
# asked need none):
#  1. IDLE idle keep-alive connections (bench/lib/idle_clients.py): how many the server
#     keeps, a newcomer's answers, the server's threads and resident memory per connection;
#  2. HEADS connections each holding an unfinished 64 KiB head, once of tiny fields and
#     once of 99 wide ones (bench/lib/unfinished_heads.py): the answers and the server's
#     resident memory before, during and after.
# One JSON object per step on standard output.
#
#   bench/idle.sh [BUILD_DIR]     # default: a Release build in build-release
#   IDLE=15000 HEADS=1000 bench/idle.sh build-release
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/common.sh

bench_server_binary "${1:-}"
bench_raise_fd_limit
trap bench_stop_all EXIT
trap 'exit 130' INT TERM

LOG=$(mktemp /tmp/explorer-idle-XXXXXX.log)
bench_start_api "$LOG" DB_HOST=127.0.0.1 DB_PORT="$(free_port)" DB_USER=explorer DB_PASSWORD=unused \
  DB_NAME=explorer JWT_SECRET="$(openssl rand -hex 32)"
echo "# $(bench_machine_line); server open-file limit $(awk '/open files/ {print $4}' /proc/$API_PID/limits)"
python3 bench/lib/idle_clients.py --port "$API_PORT" --pid "$API_PID" --count "${IDLE:-15000}" \
  --newcomer-path /api/config/networks
for kind in tiny wide; do
  python3 bench/lib/unfinished_heads.py --port "$API_PORT" --pid "$API_PID" --count "${HEADS:-1000}" --kind "$kind"
done
kill -0 "$API_PID" 2>/dev/null || { echo "the server exited" >&2; exit 1; }
