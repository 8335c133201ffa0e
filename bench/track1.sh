#!/usr/bin/env bash
# Track-1 reads with a warm cache, in process and on Redis, against nginx answering a
# constant reply, with wrk. Each row runs RUNS times, the server and nginx taking turns.
#
#   bench/track1.sh [BUILD_DIR]   # the server in BUILD_DIR, or API_BIN, or a Release build
#   DURATION=4 RUNS=3 CONNECTIONS=16 WRK_THREADS=2 bench/track1.sh
#   YARDSTICK=same bench/track1.sh   # nginx answers each row's own reply bytes
#   ANVIL=/path/anvil bench/track1.sh  # default: the dev node from tools/ (scripts/install-deps)
#
# nginx's constant reply is by default the block detail's body for every row (the yardstick
# the track-1 figures have been measured against). Every run gets a fresh server (and a
# Redis database of its own), warmed just before: the node-call budget is 100 a minute and
# block entries live 10 s, so runs stay shorter than that. The table goes to standard
# output and to bench/results/track1/results.md.
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION=${DURATION:-4}
WRK_THREADS=${WRK_THREADS:-2}
CONNECTIONS=${CONNECTIONS:-16}
source bench/lib/common.sh
source bench/lib/measure.sh
YARDSTICK=${YARDSTICK:-block}
ANVIL=${ANVIL:-$(ls -d tools/node_modules/.bin/anvil tools/node_modules/@foundry-rs/anvil-linux-*/bin/anvil 2>/dev/null | head -1)}
[ -x "$ANVIL" ] || { echo "no anvil: run scripts/install-deps or set ANVIL" >&2; exit 1; }
[ "$DURATION" -lt 9 ] || { echo "DURATION must stay below the 10 s lifetime of block entries" >&2; exit 1; }

bench_server_binary "${1:-}"
bench_begin bench/results/track1
WORK=$(mktemp -d /tmp/explorer-track1-XXXXXX)
[ "$(id -u)" -eq 0 ] && chmod 755 "$WORK"
cleanup() {
  bench_stop_all
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ANVIL_PORT=$(free_port)
bench_spawn "$WORK/anvil.log" "$ANVIL" --port "$ANVIL_PORT" --host 127.0.0.1 --silent
wait_for_port "$ANVIL_PORT"
curl -s -X POST -H 'Content-Type: application/json' \
  -d '{"jsonrpc":"2.0","id":1,"method":"anvil_mine","params":["0x40"]}' "http://127.0.0.1:$ANVIL_PORT" >/dev/null

REDIS_PORT=$(free_port)
bench_spawn "$WORK/redis.log" redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' \
  --appendonly no --daemonize no --databases 256
wait_for_port "$REDIS_PORT"
REDIS_DB=0

# A fresh server; with "redis" it uses a Redis database no other server has used, so that
# neither node-call budgets nor cache entries carry over from one run to the next.
start_server() {  # inproc|redis
  local redis_url=""
  if [ "$1" = redis ]; then
    REDIS_DB=$((REDIS_DB + 1))
    redis_url=redis://127.0.0.1:$REDIS_PORT/$REDIS_DB
  fi
  bench_start_api "$WORK/server.log" JWT_SECRET=bench RPC_URL="http://127.0.0.1:$ANVIL_PORT" REDIS_URL="$redis_url"
}

BLOCK=/api/v1/track1/block/20
LATEST='/api/v1/track1/blocks/latest?limit=50'
start_server inproc
NGINX_PORT=$(free_port)
cat >"$WORK/nginx.conf" <<CONF
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK; proxy_temp_path $WORK; fastcgi_temp_path $WORK;
  uwsgi_temp_path $WORK; scgi_temp_path $WORK;
  server {
    listen 127.0.0.1:$NGINX_PORT;
$(python3 bench/lib/nginx_reply.py "http://127.0.0.1:$API_PORT$BLOCK" "= /block" "$WORK" --body-only)
$(python3 bench/lib/nginx_reply.py "http://127.0.0.1:$API_PORT$LATEST" "= /latest" "$WORK" --body-only)
  }
}
CONF
bench_stop "$API_PID"
bench_start_nginx "$WORK/nginx.conf" "$NGINX_PORT"
NGINX=http://127.0.0.1:$NGINX_PORT
SIZES="reply bytes: block $(curl -s "$NGINX/block" | wc -c), latest 50 $(curl -s "$NGINX/latest" | wc -c)"

# One row: RUNS turns of a fresh, warmed server and nginx.
measure() {  # row, path, inproc|redis, nginx path
  for _ in $(seq "$RUNS"); do
    start_server "$3"
    local url=http://127.0.0.1:$API_PORT$2
    curl -sf -o /dev/null "$url" || { echo "$1: the server does not answer $2" >&2; exit 1; }
    bench_wrk "api:$1" "$url"
    # Every reply must still come from the cache: the run stays inside the entries' lifetimes.
    curl -sf -o /dev/null "$url" || echo "warning: $1: the cache went cold during the run" >&2
    bench_stop "$API_PID"
    # While the run's entries still live.
    if [ "$1" = latest-redis ]; then redis_alone redis:latest-redis "$REDIS_DB"; fi
    bench_wrk "nginx:$1" "$NGINX$4"
  done
}
# redis-server alone answering the one MGET a warm latest-50 request sends for its blocks
# (the 50 largest entries of the run's database), with as many connections as wrk: how far
# the Redis row can go on this machine.
redis_alone() {  # series db
  local keys
  mapfile -t keys < <(redis-cli -p "$REDIS_PORT" -n "$2" --scan | while read -r key; do
    echo "$(redis-cli -p "$REDIS_PORT" -n "$2" STRLEN "$key" 2>/dev/null) $key"
  done | sort -rn | head -50 | cut -d' ' -f2-)
  redis-benchmark -p "$REDIS_PORT" --dbnum "$2" -c "$CONNECTIONS" --threads "$WRK_THREADS" \
    -n $((DURATION * 10000)) --csv MGET "${keys[@]}" 2>/dev/null | python3 -c '
import csv, sys
rows = list(csv.reader(sys.stdin))
row = rows[-1]
print(row[1], row[4], row[6])' | {
    read -r rate p50 p99
    bench_record "$1" "$rate" "$p50" "$p99" 0 0 "MGET of ${#keys[@]} entries"
  }
}

latest_yardstick=/block
[ "$YARDSTICK" = same ] && latest_yardstick=/latest

echo "== measuring: $RUNS runs of ${DURATION}s per side and row; $SIZES"
measure block-inproc "$BLOCK" inproc /block
measure block-redis "$BLOCK" redis /block
measure latest-inproc "$LATEST" inproc "$latest_yardstick"
measure latest-redis "$LATEST" redis "$latest_yardstick"

NGINX_NAME="nginx, constant block reply"
[ "$YARDSTICK" = same ] && NGINX_NAME="nginx, the same body"
bench_row "GET $BLOCK, in-process cache warm" api:block-inproc "nginx, constant block reply" nginx:block-inproc ""
bench_row "GET $BLOCK, Redis cache warm" api:block-redis "nginx, constant block reply" nginx:block-redis ""
bench_row "GET $LATEST, in-process cache warm" api:latest-inproc "$NGINX_NAME" nginx:latest-inproc "min=0.25"
bench_row "GET $LATEST, Redis cache warm" api:latest-redis "$NGINX_NAME" nginx:latest-redis "min=0.125"
bench_row "GET $LATEST, Redis cache warm" api:latest-redis "redis-server alone, the same MGET" redis:latest-redis ""
bench_report "track-1 reads, $(bench_machine_line)" \
  "wrk -t$WRK_THREADS -c$CONNECTIONS -d${DURATION}s --latency; $RUNS runs per side, taking turns, a fresh warmed server each run; $SIZES" \
  "ratio = API / nginx (0.125x is 8x slower); nginx answers the body only (Content-Type application/json)"
