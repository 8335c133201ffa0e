#!/usr/bin/env bash
# Many clients at once, on the core load test's sample chain (its cluster in
# bench/results/core; do not run both scripts at the same time):
#  1. the block detail (random block numbers) with CLIENTS keep-alive connections against
#     the same endpoint with 64, taking turns RUNS times; the server's threads and resident
#     memory are sampled during every run;
#  2. IDLE idle keep-alive connections held at once: how many the server keeps, whether a
#     client that connects after them gets its answers, the server's threads, and its
#     resident memory per idle connection (bench/lib/idle_clients.py), on a fresh server.
#
#   bench/concurrency.sh              # 10,000 clients, 15,000 idle, 3 runs of 15 s per side
#   CLIENTS=10000 IDLE=15000 DURATION=15 RUNS=3 WRK_THREADS=4 WRK_TIMEOUT=10s bench/concurrency.sh
#   API_BIN=/path/explorer-api DB_MAX_CONNECTIONS=25 bench/concurrency.sh
#   BLOCKS=20000 TXS=100000 ADDRS=5000 WORK=/tmp/core-small bench/concurrency.sh   # a small chain
#
# The table goes to standard output and to bench/results/concurrency/results.md. The
# descriptor limit is raised to the hard limit (the server, wrk and the idle clients inherit it).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
WRK_TIMEOUT=${WRK_TIMEOUT:-10s}
source bench/lib/common.sh
source bench/lib/measure.sh

CLIENTS=${CLIENTS:-10000}
IDLE=${IDLE:-15000}
DB_MAX_CONNECTIONS=${DB_MAX_CONNECTIONS:-25}
WORK=${WORK:-$ROOT/bench/results/core}
PGBIN=${PGBIN:-$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)}

bench_raise_fd_limit
FD_LIMIT=$(ulimit -n)
[ "$FD_LIMIT" -gt $((CLIENTS + 100)) ] || echo "warning: descriptor limit $FD_LIMIT is below $CLIENTS clients" >&2

mkdir -p "$WORK"
source bench/lib/sample_chain.sh
sample_chain_stop_on_exit

bench_server_binary
bench_begin bench/results/concurrency

echo "== database"
sample_chain_start "$WORK"

echo "== explorer-api"
start_api() {  # log file
  bench_start_api "$1" CHAIN_ID=138 JWT_SECRET=bench-secret \
    DB_HOST=127.0.0.1 DB_PORT="$PGPORT" DB_USER=explorer DB_NAME=explorer \
    DB_MAX_CONNECTIONS="$DB_MAX_CONNECTIONS"
  API=http://127.0.0.1:$API_PORT
}
start_api bench/results/concurrency/api.log
IDLE_THREADS=$(awk '/^Threads:/ {print $2}' "/proc/$API_PID/status")

block_detail() {  # series
  SAMPLE_PID=$API_PID bench_wrk "$1" -s bench/core/random_key.lua "$API/" -- /api/v1/blocks/138/ "$BLOCKS"
}

# After many clients leave, waits (10 s at most) until the server's thread count stops falling.
settle() {
  local before now
  now=$(awk '/^Threads:/ {print $2}' "/proc/$API_PID/status")
  for _ in $(seq 20); do
    sleep 0.5
    before=$now
    now=$(awk '/^Threads:/ {print $2}' "/proc/$API_PID/status")
    [ "$now" -lt "$before" ] || break
  done
}

echo "== measuring: $RUNS runs of ${DURATION}s per side"
for _ in $(seq "$RUNS"); do
  block_detail api:block-c64
  CONNECTIONS=$CLIENTS block_detail "api:block-c$CLIENTS"
  settle
done

# A fresh server, so that memory kept from the runs above does not hide what idle
# connections cost; a few requests first, so that its pool and caches are warm.
echo "== $IDLE idle keep-alive connections"
bench_stop "$API_PID"
start_api bench/results/concurrency/api-idle.log
for _ in $(seq 20); do curl -sf -o /dev/null "$API/api/v1/blocks/138/1" "$API/api/config/networks"; done
IDLE_JSON=$(python3 bench/lib/idle_clients.py --port "$API_PORT" --pid "$API_PID" --count "$IDLE" \
  --newcomer-path /api/v1/blocks/138/1)
echo "$IDLE_JSON" > bench/results/concurrency/idle.json
IDLE_TABLE=$(python3 - "$IDLE_JSON" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
b, h = r["before"], r["holding"]
per = f'{r["rss_bytes_per_held"] / 1024:.1f} KiB' if r["rss_bytes_per_held"] is not None else "n/a"
print("| idle keep-alive connections | held | closed before their answer | closed while idle | not connected"
      " | a newcomer's answers | server threads before / holding | RSS before / holding | RSS per held connection"
      " | server descriptors before / holding |")
print("|---|---|---|---|---|---|---|---|---|---|")
print(f'| {r["asked"]:,} | {r["held"]:,} | {r["closed_before_answer"]:,} | {r["closed_while_idle"]:,} | {r["unconnected"]:,}'
      f' | {r["newcomer_answers"]} of {r["newcomer_asked"]} | {b["threads"]} / {h["threads"]}'
      f' | {b["rss_kb"] // 1024} / {h["rss_kb"] // 1024} MiB | {per} | {b["fds"]:,} / {h["fds"]:,} |')
PY
)

bench_row "GET /api/v1/blocks/138/{random n}, $CLIENTS keep-alive clients" "api:block-c$CLIENTS" \
  "same endpoint, 64 connections" api:block-c64 "min=0.8"
bench_report "concurrency, $(bench_machine_line)" \
  "sample chain: $BLOCKS blocks, $TXS transactions; server DB_MAX_CONNECTIONS=$DB_MAX_CONNECTIONS, $IDLE_THREADS threads when idle; descriptor limit $FD_LIMIT" \
  "wrk -t$WRK_THREADS -c$CLIENTS and -c64 -d${DURATION}s --timeout $WRK_TIMEOUT --latency; $RUNS runs per side, taking turns; the notes give the server's highest thread count and RSS during each run"
{
  echo
  echo "Idle connections (each asked /api/config/networks once, then stayed silent; the newcomer asked a block 20 times on one connection and once on each of 5 new ones):"
  echo
  echo "$IDLE_TABLE"
} | tee -a bench/results/concurrency/results.md
