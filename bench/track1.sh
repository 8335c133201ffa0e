#!/usr/bin/env bash
# Track-1 reads with a warm cache, in-process and on Redis, against nginx answering a
# constant reply of the same size, all in one run with wrk.
#   usage: bench/track1.sh [build-dir]   (needs explorer-api built, anvil in tools/)
# Each scenario gets a fresh server, warmed just before its run: the node-call budget is
# 100 per minute and block entries live 10 s, so runs are kept short (DURATION seconds).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
SERVER=$BUILD/explorer-api
DURATION=${DURATION:-4}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-16}
ANVIL=$(ls -d "$ROOT"/tools/node_modules/@foundry-rs/anvil-linux-*/bin/anvil | head -1)
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
waitport() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done; return 1; }

ANVIL_PORT=$(freeport)
"$ANVIL" --port "$ANVIL_PORT" --host 127.0.0.1 --silent >/dev/null 2>&1 & PIDS+=($!)
waitport "$ANVIL_PORT"
curl -s -X POST -H 'Content-Type: application/json' \
  -d '{"jsonrpc":"2.0","id":1,"method":"anvil_mine","params":["0x40"]}' "http://127.0.0.1:$ANVIL_PORT" >/dev/null

REDIS_PORT=$(freeport)
redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no --daemonize no \
  >/dev/null 2>&1 & PIDS+=($!)
waitport "$REDIS_PORT"

# One server per scenario; the Redis ones use their own database so budgets do not mix.
start_server() {  # $1: REDIS_URL or ""; sets SERVER_PORT
  SERVER_PORT=$(freeport)
  env -i PATH="$PATH" TZ=UTC PORT="$SERVER_PORT" JWT_SECRET=bench \
    RPC_URL="http://127.0.0.1:$ANVIL_PORT" REDIS_URL="$1" "$SERVER" >/dev/null 2>&1 & PIDS+=($!)
  waitport "$SERVER_PORT"
}

NGINX_PORT=$(freeport)
start_nginx() {  # $1: the constant body
  cat > "$WORK/nginx.conf" <<CONF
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
    location / { default_type application/json; return 200 '$1'; }
  }
}
CONF
  nginx -c "$WORK/nginx.conf" -g 'daemon off;' >/dev/null 2>&1 & PIDS+=($!)
  waitport "$NGINX_PORT"
}

rps() { wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" "$1" | awk '/Requests\/sec/ {print $2}'; }

run() {  # $1: label, $2: path, $3: REDIS_URL; sets RPS
  start_server "$3"
  local url="http://127.0.0.1:$SERVER_PORT$2"
  curl -sf "$url" >/dev/null  # warm the cache
  RPS=$(rps "$url")
  # Every reply must still be a success: the run stays inside the entries' lifetimes.
  curl -sf "$url" >/dev/null || { echo "$1: cache went cold during the run" >&2; exit 1; }
}

BLOCK=/api/v1/track1/block/20
LATEST='/api/v1/track1/blocks/latest?limit=50'
start_server ""
start_nginx "$(curl -s "http://127.0.0.1:$SERVER_PORT$BLOCK")"
NGINX=$(rps "http://127.0.0.1:$NGINX_PORT/")

run block-inproc "$BLOCK" ""; B_MEM=$RPS
run block-redis "$BLOCK" "redis://127.0.0.1:$REDIS_PORT/1"; B_REDIS=$RPS
run latest-inproc "$LATEST" ""; L_MEM=$RPS
run latest-redis "$LATEST" "redis://127.0.0.1:$REDIS_PORT/2"; L_REDIS=$RPS

ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
printf '%-34s %12s %18s\n' scenario 'req/s' 'nginx / scenario'
printf '%-34s %12s %18s\n' 'nginx constant block reply' "$NGINX" 1.00
printf '%-34s %12s %18s\n' 'block detail, in-process cache' "$B_MEM" "$(ratio "$NGINX" "$B_MEM")"
printf '%-34s %12s %18s\n' 'block detail, Redis cache' "$B_REDIS" "$(ratio "$NGINX" "$B_REDIS")"
printf '%-34s %12s %18s\n' 'latest 50 blocks, in-process cache' "$L_MEM" "$(ratio "$NGINX" "$L_MEM")"
printf '%-34s %12s %18s\n' 'latest 50 blocks, Redis cache' "$L_REDIS" "$(ratio "$NGINX" "$L_REDIS")"
