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
#  e. fairshare  one heavy client beside three light ones, on the 1,000,000-block chain of
#                bench/core.sh (bench/lib/sample_chain.sh; its cluster is kept in CHAIN and
#                loaded once) and the server alone (nginx has no database): FAIRSHARE
#                connections from 8 loopback addresses, 127.0.0.2 to 127.0.0.9, each
#                pipelining PIPELINE requests for FAIR_PATH and never reading. FAIRSHARE is
#                CAP by default: the load fills the server to its cap, and all along the hold
#                the heavy client opens FAIR_MORE connections more a second (the same
#                requests, never read), so that each takes the place of a connection that
#                waits. FAIR_PATH is the address summary, the slowest public route, of a
#                wallet with 42 transactions (the most any wallet has) and two tokens; a token
#                contract's 80,000 transactions take the database seconds a summary.
#                Meanwhile a newcomer from 127.0.0.20 (a fresh connection every 50 ms, or as
#                soon as the last try ended) and a keep-alive client from 127.0.0.30 (one
#                connection, opened before the load, one request at a time as often, reused
#                as an HTTP client library does; the times the server closed it are counted)
#                ask FAIR_PROBES in turn, and a neighbour behind the heavy client's first
#                address (127.0.0.2, as behind a shared NAT) asks the first of them on a fresh
#                connection every 0.1 s, 5 s per try (bench/lib/fairshare.py). The load's
#                answered rate is counted from the server's request log (a line per answered
#                request: the lines for FAIR_PATH written while the load is held), beside
#                wrk's rate on the same path with 64 keep-alive connections for HOLD seconds,
#                run on the same server just before each load.
#
#   bench/overload.sh [BUILD_DIR]   # the server in BUILD_DIR, or API_BIN, or a Release build
#   RUNS=1 HOLD=20 AFTER=60 ATTACKS="keepalive heads bodies pipeline" TARGETS="api nginx" bench/overload.sh
#   CAP=19785 KEEPALIVE=19785 HEADS=19885 BODIES=19785 BODY_BYTES=65536 PIPELINED=19785 bench/overload.sh
#   BODIES=2000 BODY_BYTES=1048576 ATTACKS=bodies bench/overload.sh   # the 1 MiB body limit of older builds
#   API_BIN=/work/before/build-release/explorer-api TARGETS=api ATTACKS=fairshare RUNS=3 bench/overload.sh
#   CHAIN=bench/results/core ATTACKS=fairshare bench/overload.sh   # bench/core.sh's chain (not while it runs)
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
FAIRSHARE=${FAIRSHARE:-$CAP}
FAIR_MORE=${FAIR_MORE:-160}
# The sample chain's wallet 2 (db/sample-data.sql: pg_temp.addr('a', 2)).
FAIR_PATH=${FAIR_PATH:-/api/v1/addresses/138/0x693a9fdd4c2fd0700968ca21a226100f339434f4}
FAIR_PROBES=${FAIR_PROBES:-/api/config/networks /health /api/v1/blocks/138/7919}
# Targets for the light clients and the load (bench/lib/fairshare_table.py).
FAIR_TARGETS=${FAIR_TARGETS:-/api/config/networks=50 /health=300 /api/v1/blocks/138/7919=300 answered=0.95 ratio=0.8 kept=0}
CHAIN=$(realpath -m "${CHAIN:-bench/results/overload-chain}")
ATTACKS=${ATTACKS:-keepalive heads bodies pipeline fairshare}
TARGETS=${TARGETS:-api nginx}
OUT=${OUT:-bench/results/overload}

bench_server_binary "${1:-}"
command -v nginx >/dev/null || { echo "nginx is missing: run scripts/install-deps" >&2; exit 1; }
mkdir -p "$OUT"
: >"$OUT/runs.jsonl"
bench_throwaway_database explorer-overload
pg_cluster_load_sample "$WORK/pg" "$PG_PORT" explorer blocks=2000 txs=10000
SMALL_DB=(DB_HOST=127.0.0.1 DB_PORT="$PG_PORT" DB_USER=explorer DB_PASSWORD="$DB_PASSWORD" DB_NAME=explorer)

if [[ " $ATTACKS " == *" fairshare "* ]]; then
  source bench/lib/sample_chain.sh
  source bench/lib/measure.sh
  echo "== the 1,000,000-block chain in $CHAIN"
  # Another run's cluster is left alone: stopped only by the run that started it.
  if pg_as_owner "$PGBIN/pg_ctl" -D "$CHAIN/pgdata" status >/dev/null 2>&1; then
    echo "the cluster in $CHAIN/pgdata is running (another run?): set CHAIN to another folder" >&2
    exit 1
  fi
  sample_chain_start "$CHAIN"
  # shellcheck disable=SC2016  # expanded on exit
  bench_also_on_exit 'sample_chain_stop "$CHAIN"'
  CHAIN_DB=(DB_HOST=127.0.0.1 DB_PORT="$PGPORT" DB_USER=explorer DB_NAME=explorer)
  bench_begin "$OUT/wrk"
fi

# The database's settings (the small chain's by default), then API_ENV: split into words on
# purpose, VAR=value pairs.
# shellcheck disable=SC2086
start_api() {  # [DB_VAR=value...]
  [ $# -gt 0 ] || set -- "${SMALL_DB[@]}"
  bench_start_api "$WORK/server.log" "$@" JWT_SECRET=bench-overload-secret ${API_ENV:-}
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

# FAIR_PROBES is split into words on purpose.
# shellcheck disable=SC2086
attack_args() {  # attack
  case $1 in
    keepalive) echo "--count $KEEPALIVE --path $KEEPALIVE_PATH" ;;
    heads) echo "--count $HEADS --path $KEEPALIVE_PATH --head-bytes $HEAD_BYTES" ;;
    bodies) echo "--count $BODIES --path $NONCE_PATH --body-bytes $BODY_BYTES" ;;
    pipeline) echo "--count $PIPELINED --path $PIPE_PATH --pipeline $PIPELINE" ;;
    fairshare) echo "--count $FAIRSHARE --path $FAIR_PATH --pipeline $PIPELINE --more-per-second $FAIR_MORE$(printf ' --probe-path %s' $FAIR_PROBES)" ;;
    *) echo "unknown attack '$1' (attacks: keepalive heads bodies pipeline fairshare)" >&2; return 1 ;;
  esac
}

# One run of a load against the target; prints bench/lib/overload.py's (or fairshare.py's)
# JSON object.
# shellcheck disable=SC2086
run_load() {  # attack args after
  if [ "$1" != fairshare ]; then
    $PY bench/lib/overload.py --port "$TARGET_PORT" --pid "$TARGET_PID" --attack "$1" $2 \
      --hold "$HOLD" --after "$3" --net "$NET"
    return
  fi
  # wrk just before the load, on the same server and path, for as long as the load is held.
  DURATION=$HOLD CONNECTIONS=64 bench_wrk wrk:fairshare "http://127.0.0.1:$TARGET_PORT$FAIR_PATH" >&2
  local wrk
  wrk=$(tail -1 "$BENCH_OUT/runs.tsv" | awk -F'\t' \
    '{printf "{\"rate\": %s, \"p50_ms\": %s, \"p99_ms\": %s, \"errors\": %s, \"non2xx\": %s}", $2, $3, $4, $5, $6}')
  sleep 2
  local result
  result=$($PY bench/lib/fairshare.py --port "$TARGET_PORT" --pid "$TARGET_PID" --log "$WORK/server.log" $2 --hold "$HOLD")
  echo "${result%\}}, \"wrk\": $wrk}"
}

echo "# $(bench_machine_line); descriptor limit $FD_LIMIT, cap $CAP; $SIZES"
NET=0
for attack in $ATTACKS; do
  args=$(attack_args "$attack")
  for target in $TARGETS; do
    case $target:$attack in
      nginx:fairshare) echo "== fairshare: the server only (nginx has no database)"; continue ;;
      api:fairshare) start_api "${CHAIN_DB[@]}" ;;
      api:*) start_api ;;
      nginx:*) start_nginx ;;
      *) echo "unknown target '$target' (targets: api nginx)" >&2; exit 1 ;;
    esac
    # Warm: every path once, so that idle means a server that has served.
    if [ "$attack" = fairshare ]; then
      for path in $FAIR_PROBES "$FAIR_PATH"; do curl -s -o /dev/null "http://127.0.0.1:$TARGET_PORT$path" || true; done
    else
      for path in /health "$KEEPALIVE_PATH" "$PIPE_PATH"; do curl -s -o /dev/null "http://127.0.0.1:$TARGET_PORT$path" || true; done
      curl -s -o /dev/null -X POST --data "$NONCE_BODY" "http://127.0.0.1:$TARGET_PORT$NONCE_PATH" || true
    fi
    sleep 1
    for run in $(seq "$RUNS"); do
      after=0
      [ "$run" -eq "$RUNS" ] && after=$AFTER
      NET=$((NET + 1))
      echo "== $attack against $target, run $run of $RUNS"
      result=$(run_load "$attack" "$args" "$after")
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
  if [[ ${ATTACKS//fairshare/} =~ [^[:space:]] ]]; then
    echo "held ${HOLD}s with a prober opening a fresh connection to /health every 50 ms (5 s timeout); RSS after: ${AFTER}s after the close of the last run; $RUNS runs"
    echo
  fi
  $PY bench/lib/overload_table.py "$OUT/runs.jsonl" \
    "keepalive=$KEEPALIVE keep-alive connections that got one reply ($KEEPALIVE_PATH)" \
    "heads=$HEADS connections each holding an unfinished $HEAD_BYTES-byte head" \
    "bodies=$BODIES connections each holding $((BODY_BYTES - 1)) of a $BODY_BYTES-byte body (POST $NONCE_PATH)" \
    "pipeline=$PIPELINED connections each pipelining $PIPELINE requests for $PIPE_PATH, never reading"
  if [[ " $ATTACKS " == *" fairshare "* ]]; then
    echo
    echo "fairshare, the server on $BLOCKS blocks, $TXS transactions, its default pool of 25 unless API_ENV sets DB_MAX_CONNECTIONS: $FAIRSHARE connections from 127.0.0.2 to 127.0.0.9 each pipelining $PIPELINE requests for $FAIR_PATH, never reading, and $FAIR_MORE more a second during the hold;"
    echo "a newcomer from 127.0.0.20 (a fresh connection every 50 ms, 5 s per try) and a keep-alive client from 127.0.0.30 asking $FAIR_PROBES in turn, a neighbour from 127.0.0.2 asking ${FAIR_PROBES%% *} on a fresh connection every 0.1 s, tries started in the ${HOLD}s hold;"
    echo "load answered: the server's request-log lines for the path written during the hold, 200s per second; wrk -t$WRK_THREADS -c64 -d${HOLD}s on the path just before each load; $RUNS runs"
    echo
    # shellcheck disable=SC2086
    $PY bench/lib/fairshare_table.py "$OUT/runs.jsonl" $FAIR_TARGETS
  fi
} | tee "$OUT/results.md"
