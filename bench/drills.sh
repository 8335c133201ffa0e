#!/usr/bin/env bash
# Fault drills under load: one server (with REDIS_URL set) serves mixed traffic while
# PostgreSQL, Redis and the node fail in turn; a probe records what clients saw.
#
#   bench/drills.sh
#
# Drills, in order: PostgreSQL stopped for 30 s and restarted; PostgreSQL backends killed
# mid-statement (pg_terminate_backend) for 10 s; Redis stopped for 20 s and restarted; the
# node stopped for 20 s, slow (every call waits 15 s) for 30 s, and answering garbage for
# 20 s. Each is followed by a quiet spell in which recovery is measured (60 s for the node
# drills: failed node calls spend the budget of 100 calls a minute too). Results go to
# standard output and bench/results/drills/ (needs explorer-api built in BUILD, default
# build-rel).
set -uo pipefail
source "$(dirname "$0")/soak/env.sh"
trap soak_cleanup EXIT
OUT=${OUT:-$SOAK_ROOT/bench/results/drills}
mkdir -p "$OUT"
[ -x "$BUILD/explorer-api" ] || { echo "build explorer-api in $BUILD first" >&2; exit 1; }
ulimit -n 65536 2>/dev/null || true

soak_log "starting PostgreSQL, Redis, the node and the server"
soak_start_postgres || exit 1
redis_start || exit 1
soak_start_node || exit 1
soak_start_server "redis://127.0.0.1:$REDIS_PORT/0" || exit 1
soak_sign_in || { echo "sign-in failed" >&2; exit 1; }
soak_pick_samples
REDIS=(redis-cli -h 127.0.0.1 -p "$REDIS_PORT")

REQ=$SOAK_WORK/requests.txt
{
  echo "GET /api/config/networks"
  echo "GET /api/v1/blocks?page=1&page_size=20"
  echo "GET /api/v1/blocks/138/$SAMPLE_BLOCK"
  echo "GET /api/v1/transactions?page=1&page_size=20"
  echo "GET /api/v1/transactions/138/$SAMPLE_TX"
  echo "GET /api/v1/addresses/138/$SAMPLE_ADDR"
  echo "GET /api/v1/track2/address/$SAMPLE_ADDR/txs?page=1&limit=20"
  echo "POST /api/v1/auth/nonce {\"address\":\"0x$(printf '%040x' 0xabc001)\"}"
} >"$REQ"
TRACK1=$SOAK_WORK/track1.txt
{
  echo "GET /api/v1/track1/blocks/latest?limit=5"
  echo "GET /api/v1/track1/block/10"
  echo "GET /api/v1/track1/address/$NODE_ADDR/balance"
} >"$TRACK1"
grep -v '^POST' "$REQ" >"$SOAK_WORK/churn.txt"
for path in "/api/v1/track1/blocks/latest?limit=5" /api/v1/track1/block/10 "/api/v1/track1/address/$NODE_ADDR/balance"; do
  curl -s -o /dev/null "$API$path"
done
sleep 1
read -r IDLE_RSS IDLE_FDS IDLE_THREADS < <(proc_snapshot "$SERVER_PID")

# Background load for the whole run (stopped at the end), and the probe.
LOAD_SECONDS=900
run_wrk() {  # $1: connections, $2: requests file, $3: output
  SOAK_REQUESTS=$2 SOAK_TOKEN=$TOKEN SOAK_DELAY_MS=20 \
    exec nice wrk -t2 -c"$1" -d"${LOAD_SECONDS}s" --timeout 60s -s "$SOAK_ROOT/bench/soak/mixed.lua" "$API" >"$3" 2>&1
}
run_wrk 64 "$REQ" "$OUT/wrk-mixed.txt" & W1=$!
run_wrk 2 "$TRACK1" "$OUT/wrk-track1.txt" & W2=$!
nice /usr/bin/python3 "$SOAK_ROOT/bench/soak/churn.py" "$API_PORT" 100 "$LOAD_SECONDS" "$SOAK_WORK/churn.txt" "$TOKEN" \
  >"$OUT/churn.txt" 2>&1 & W3=$!
/usr/bin/python3 "$SOAK_ROOT/bench/soak/probe.py" "$API_PORT" "$OUT/probe.csv" "$TOKEN" \
  "health=/health@0.1" \
  "blocks=/api/v1/blocks?page=1&page_size=5@0.1" \
  "tx=/api/v1/transactions/138/$SAMPLE_TX@0.1" \
  "track2=/api/v1/track2/address/$SAMPLE_ADDR/txs?page=1&limit=5@0.1" \
  "networks=/api/config/networks@0.1" \
  "t1-latest=/api/v1/track1/blocks/latest?limit=5@0.5" \
  "t1-block=/api/v1/track1/block/10@0.5" & PROBE=$!
SOAK_PIDS+=("$W1" "$W2" "$W3" "$PROBE")

TIMELINE=$OUT/timeline.txt
: >"$TIMELINE"
mark() { echo "$1 $2 $(date +%s.%N)" >>"$TIMELINE"; soak_log "$1: $2"; }
note() { echo "$1 note $*" >>"$OUT/notes.txt"; soak_log "$*"; }
: >"$OUT/notes.txt"
wait_health() {  # waits up to $1 s for /health 200
  local until=$((SECONDS + $1))
  while [ $SECONDS -lt "$until" ]; do
    [ "$(curl -s -o /dev/null -m 3 -w '%{http_code}' "$API/health")" = 200 ] && return 0
    sleep 0.1
  done
  return 1
}

sleep 10
mark baseline start; sleep 10; mark baseline restore; mark baseline end

mark pg-stop start
pg_stop fast
sleep 30
mark pg-stop restore
pg_start
wait_health 60 || note pg-stop "health not 200 within 60 s of the restart"
sleep 10
mark pg-stop end

mark pg-kill start
KILLED=0
for _ in $(seq 20); do
  n=$("${PSQL[@]}" -At -c "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity
        WHERE datname = 'explorer' AND pid <> pg_backend_pid() AND state = 'active'")
  KILLED=$((KILLED + n))
  sleep 0.5
done
# Then every pooled connection, busy or idle: the pool must notice and replace them.
n=$("${PSQL[@]}" -At -c "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity
      WHERE datname = 'explorer' AND pid <> pg_backend_pid()")
note pg-kill "terminated $KILLED active backends in 20 rounds, then all $n pooled connections"
mark pg-kill restore
sleep 10
mark pg-kill end

KEYS_BEFORE=$("${REDIS[@]}" dbsize)
mark redis start
redis_stop
sleep 20
mark redis restore
redis_start
T0=$SECONDS
for _ in $(seq 300); do [ "$("${REDIS[@]}" dbsize)" -gt 0 ] && break; sleep 0.1; done
note redis "keys before the stop: $KEYS_BEFORE; after the restart: $("${REDIS[@]}" dbsize) within $((SECONDS - T0)) s ($("${REDIS[@]}" --scan | sort | head -5 | paste -sd' '))"
sleep 10
mark redis end

mark node-stop start
node_proxy_stop
sleep 20
mark node-stop restore
node_proxy_start
sleep 60
mark node-stop end

mark node-slow start
node_mode slow
sleep 30
mark node-slow restore
node_mode pass
sleep 60
mark node-slow end

mark node-garbage start
node_mode garbage
sleep 20
mark node-garbage restore
node_mode pass
sleep 60
mark node-garbage end

kill -INT "$W1" "$W2" 2>/dev/null; kill "$W3" "$PROBE" 2>/dev/null
wait "$W1" "$W2" "$W3" "$PROBE" 2>/dev/null
for _ in $(seq 30); do
  read -r END_RSS END_FDS END_THREADS < <(proc_snapshot "$SERVER_PID")
  [ "$END_FDS" -le "$IDLE_FDS" ] && [ "$END_THREADS" -le "$IDLE_THREADS" ] && break
  sleep 1
done
ALIVE=yes; kill -0 "$SERVER_PID" 2>/dev/null || ALIVE=NO
HEALTH=$(curl -s -o /dev/null -w '%{http_code}' "$API/health")
server_log_extract "$OUT/api.log"
# The request log per second: time, track-1 or not, status, count, slowest milliseconds.
awk '$4 ~ /^\// && $5 ~ /^[0-9][0-9][0-9]$/ {
       d = $6; ms = 0
       if (d ~ /ms$/) ms = d + 0; else if (d ~ /(µs|us)$/) ms = (d + 0) / 1000; else if (d ~ /ns$/) ms = 0;
       else if (d ~ /m/) { split(d, p, "m"); ms = p[1] * 60000 + p[2] * 1000 } else if (d ~ /s$/) ms = (d + 0) * 1000
       k = $2 " " ($4 ~ /^\/api\/v1\/track1\// ? "track1" : "other") " " $5
       n[k]++; if (ms > mx[k]) mx[k] = ms }
     END { for (k in n) printf "%s %d %.0f\n", k, n[k], mx[k] }' "$SOAK_WORK/api-full.log" | sort >"$OUT/requests-per-second.txt"
cp "$SOAK_WORK/fakenode.log" "$OUT/node-calls.txt"
note end "server alive: $ALIVE, health $HEALTH; idle rss/fds/threads $IDLE_RSS/$IDLE_FDS/$IDLE_THREADS, after $END_RSS/$END_FDS/$END_THREADS"
/usr/bin/python3 "$SOAK_ROOT/bench/soak/drills_report.py" "$OUT" | tee "$OUT/results.md"
