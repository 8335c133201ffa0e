#!/usr/bin/env bash
# Hostile loads at the connection cap, against the server (on a throwaway database with a
# small sample chain) and against nginx beside it with the same connection cap, default
# buffers and the same replies (bench/lib/overload.py drives each load):
#  a. keepalive  KEEPALIVE connections that got one reply and stay open;
#  b. heads      HEADS connections each holding an unfinished HEAD_BYTES head;
#  c. bodies     BODIES connections each holding a body one byte short of BODY_BYTES, sent to
#                POST /api/v1/auth/nonce (nginx reads it for a proxied backend);
#  d. pipeline   PIPELINED connections each sending PIPELINE requests for PIPE_PATH (100
#                transactions, about 40 KB; no route without the database answers that
#                much) and never reading.
# Each load is held HOLD seconds while a prober opens a fresh connection to /health every
# 50 ms, then closed. For each: the connections held, the prober's answers, resets and
# unanswered tries and the answers' p50/p99, the resident memory idle, at the peak, and AFTER
# seconds after the close (once per load, after its last run). Every load starts on a fresh
# server (and nginx), runs RUNS times, the server first.
#
#   bench/overload.sh [BUILD_DIR]   # the server in BUILD_DIR, or API_BIN, or a Release build
#   RUNS=1 HOLD=20 AFTER=60 ATTACKS="keepalive heads bodies pipeline" TARGETS="api nginx" bench/overload.sh
#   CAP=19785 KEEPALIVE=19785 HEADS=19885 BODIES=19785 BODY_BYTES=65536 PIPELINED=19785 bench/overload.sh
#   BODIES=2000 BODY_BYTES=1048576 ATTACKS=bodies bench/overload.sh   # the 1 MiB body limit of older builds
#   API_ENV="GLIBC_TUNABLES=glibc.malloc.arena_max=2" bench/overload.sh   # more of the server's environment
#
# CAP defaults to the cap the server takes from the hard open-file limit (with its default
# database pool of 25). The table goes to standard output and to bench/results/overload/results.md,
# every run's figures to runs.jsonl there (OUT names another folder).
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${RUNS:-1}
source bench/lib/common.sh
PY=/usr/bin/python3

bench_raise_fd_limit
FD_LIMIT=$(ulimit -n)
# The server keeps back the database pool (25), the Redis pools (2 x 32), the node client
# (64), its own (16), those closing to make room (16) and three per event loop (one per
# CPU, plus two).
CAP=${CAP:-$((FD_LIMIT - 25 - 64 - 64 - 16 - 16 - 3 * ($(nproc) + 2)))}
KEEPALIVE=${KEEPALIVE:-$CAP}
HEADS=${HEADS:-$((CAP + 100))}
HEAD_BYTES=${HEAD_BYTES:-61440}
BODIES=${BODIES:-$CAP}
BODY_BYTES=${BODY_BYTES:-65536}
PIPELINED=${PIPELINED:-$CAP}
PIPELINE=${PIPELINE:-64}
PIPE_PATH=${PIPE_PATH:-/api/v1/transactions?page_size=100}
KEEPALIVE_PATH=/api/config/networks
NONCE_PATH=/api/v1/auth/nonce
HOLD=${HOLD:-20}
AFTER=${AFTER:-60}
ATTACKS=${ATTACKS:-keepalive heads bodies pipeline}
TARGETS=${TARGETS:-api nginx}
OUT=${OUT:-bench/results/overload}

bench_server_binary "${1:-}"
command -v nginx >/dev/null || { echo "nginx is missing: run scripts/install-deps" >&2; exit 1; }
mkdir -p "$OUT"
: >"$OUT/runs.jsonl"
bench_throwaway_database explorer-overload
pg_cluster_load_sample "$WORK/pg" "$PG_PORT" explorer blocks=2000 txs=10000

# API_ENV is split into words on purpose: VAR=value pairs.
# shellcheck disable=SC2086
start_api() {
  bench_start_api "$WORK/server.log" DB_HOST=127.0.0.1 DB_PORT="$PG_PORT" DB_USER=explorer \
    DB_PASSWORD="$DB_PASSWORD" DB_NAME=explorer JWT_SECRET=bench-overload-secret ${API_ENV:-}
  TARGET_PORT=$API_PORT TARGET_PID=$API_PID
}

# nginx answers the server's replies, captured once from a server started for it.
start_api
API=http://127.0.0.1:$API_PORT
NONCE_BODY='{"address":"0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"}'
NONCE_STATUS=$(curl -sS -o "$WORK/nonce.body" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  --data "$NONCE_BODY" "$API$NONCE_PATH")
SIZES="reply bytes: $KEEPALIVE_PATH $(curl -sS "$API$KEEPALIVE_PATH" | wc -c), $PIPE_PATH $(curl -sS "$API$PIPE_PATH" | wc -c)"
NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes ${NGINX_WORKERS:-1};
worker_rlimit_nofile $FD_LIMIT;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log crit;
events { worker_connections $CAP; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server_tokens off;
  server {
    listen 127.0.0.1:$NGINX_PORT;
$($PY bench/lib/nginx_reply.py "$API/health" "= /health" "$WORK/nginx")
$($PY bench/lib/nginx_reply.py "$API$KEEPALIVE_PATH" "= $KEEPALIVE_PATH" "$WORK/nginx")
$($PY bench/lib/nginx_reply.py "$API$PIPE_PATH" "= ${PIPE_PATH%%\?*}" "$WORK/nginx")
    # Read the whole body (nginx's defaults: 16 KiB in memory, the rest in a file), then ask
    # the backend below.
    location = $NONCE_PATH { proxy_pass http://unix:$WORK/nginx/backend.sock:/nonce; }
  }
  server {
    listen unix:$WORK/nginx/backend.sock;
    location = /nonce {
      default_type application/json;
      return $NONCE_STATUS '$(cat "$WORK/nonce.body")';
    }
  }
}
CONF
bench_stop "$API_PID"

start_nginx() {
  bench_start_nginx "$WORK/nginx/nginx.conf" "$NGINX_PORT"
  TARGET_PORT=$NGINX_PORT TARGET_PID=$NGINX_PID
}

attack_args() {  # attack
  case $1 in
    keepalive) echo "--count $KEEPALIVE --path $KEEPALIVE_PATH" ;;
    heads) echo "--count $HEADS --path $KEEPALIVE_PATH --head-bytes $HEAD_BYTES" ;;
    bodies) echo "--count $BODIES --path $NONCE_PATH --body-bytes $BODY_BYTES" ;;
    pipeline) echo "--count $PIPELINED --path $PIPE_PATH --pipeline $PIPELINE" ;;
    *) echo "unknown attack '$1' (attacks: keepalive heads bodies pipeline)" >&2; return 1 ;;
  esac
}

echo "# $(bench_machine_line); descriptor limit $FD_LIMIT, cap $CAP; $SIZES"
NET=0
for attack in $ATTACKS; do
  args=$(attack_args "$attack")
  for target in $TARGETS; do
    case $target in
      api) start_api ;;
      nginx) start_nginx ;;
      *) echo "unknown target '$target' (targets: api nginx)" >&2; exit 1 ;;
    esac
    # Warm: every path once, so that idle means a server that has served.
    for path in /health "$KEEPALIVE_PATH" "$PIPE_PATH"; do curl -s -o /dev/null "http://127.0.0.1:$TARGET_PORT$path" || true; done
    curl -s -o /dev/null -X POST --data "$NONCE_BODY" "http://127.0.0.1:$TARGET_PORT$NONCE_PATH" || true
    sleep 1
    for run in $(seq "$RUNS"); do
      after=0
      [ "$run" -eq "$RUNS" ] && after=$AFTER
      NET=$((NET + 1))
      echo "== $attack against $target, run $run of $RUNS"
      # shellcheck disable=SC2086
      result=$($PY bench/lib/overload.py --port "$TARGET_PORT" --pid "$TARGET_PID" --attack "$attack" $args \
        --hold "$HOLD" --after "$after" --net "$NET")
      kill -0 "$TARGET_PID" 2>/dev/null || result=${result%\}}', "exited": true}'
      echo "{\"target\": \"$target\", \"run\": $run, \"result\": $result}" | tee -a "$OUT/runs.jsonl"
      [ "$run" -lt "$RUNS" ] && sleep 5
    done
    bench_stop "$TARGET_PID"
  done
done

{
  echo "Overload at the cap, $(bench_machine_line)"
  echo
  echo "descriptor limit $FD_LIMIT, connection cap $CAP (nginx: worker_processes ${NGINX_WORKERS:-1}, worker_connections $CAP, default buffers); $SIZES;"
  echo "held ${HOLD}s with a prober opening a fresh connection to /health every 50 ms (5 s timeout); RSS after: ${AFTER}s after the close of the last run; $RUNS runs"
  echo
  $PY bench/lib/overload_table.py "$OUT/runs.jsonl" \
    "keepalive=$KEEPALIVE keep-alive connections that got one reply ($KEEPALIVE_PATH)" \
    "heads=$HEADS connections each holding an unfinished $HEAD_BYTES-byte head" \
    "bodies=$BODIES connections each holding $((BODY_BYTES - 1)) of a $BODY_BYTES-byte body (POST $NONCE_PATH)" \
    "pipeline=$PIPELINED connections each pipelining $PIPELINE requests for $PIPE_PATH, never reading"
} | tee "$OUT/results.md"
