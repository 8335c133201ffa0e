#!/usr/bin/env bash
# Load test of the core endpoints on a large sample chain, beside the database's own rate
# for the same statements (pgbench) and nginx serving the same document bytes.
#
#   bench/core.sh            # 1,000,000 blocks, 5,000,000 transactions, 15 s per run
#   DURATION=30 bench/core.sh
#   ONLY="block tx" bench/core.sh    # only these rows (blocks block tx address networks tokens)
#   API_BIN=/path/explorer-api bench/core.sh   # measure that binary instead of building one
#   CEILING=0 bench/core.sh  # skip the minimal event-loop server (bench/core/ceiling.cpp)
#
# The database cluster is kept in bench/results/core/pgdata and reloaded only when the
# sizes change. The table goes to standard output and to bench/results/core/results.md.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

DURATION=${DURATION:-15}
CONNECTIONS=64
WRK_THREADS=${WRK_THREADS:-4}
DB_MAX_CONNECTIONS=${DB_MAX_CONNECTIONS:-25}
WORK=${WORK:-$ROOT/bench/results/core}
BUILD=${BUILD:-$ROOT/build-release}
SAMPLE_DATA=${SAMPLE_DATA:-$ROOT/db/sample-data.sql}
PGBIN=${PGBIN:-$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)}

mkdir -p "$WORK/docs" "$WORK/nginx-tmp"
source bench/lib/sample_chain.sh

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  sample_chain_stop "$WORK"
}
trap cleanup EXIT

ONLY=${ONLY:-blocks block tx address networks tokens}
wanted() { [[ " $ONLY " == *" $1 "* ]]; }

if [ -z "${API_BIN:-}" ]; then
  echo "== building explorer-api (Release)"
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DEXPLORER_BENCH=OFF >/dev/null
  cmake --build "$BUILD" -j3 --target explorer-api > "$WORK/build.log" 2>&1 \
    || { tail -30 "$WORK/build.log" >&2; exit 1; }
  API_BIN=$BUILD/explorer-api
fi

echo "== database"
sample_chain_start "$WORK"
# Keys for the random lookups.
"${PSQL[@]}" -d explorer -At -c "SELECT hash FROM transactions TABLESAMPLE SYSTEM (2) LIMIT 100000" > "$WORK/tx-hashes"
"${PSQL[@]}" -d explorer -At -c "SELECT DISTINCT from_address FROM transactions TABLESAMPLE SYSTEM (1) LIMIT 20000" > "$WORK/addresses"

echo "== explorer-api"
API_PORT=$(free_port)
env -i PATH="$PATH" TZ=UTC PORT="$API_PORT" CHAIN_ID=138 JWT_SECRET=bench-secret \
  DB_HOST=127.0.0.1 DB_PORT="$PGPORT" DB_USER=explorer DB_NAME=explorer \
  DB_MAX_CONNECTIONS="$DB_MAX_CONNECTIONS" \
  "$API_BIN" 2> "$WORK/api.log" &
pids+=($!)
wait_for_port "$API_PORT"
curl -sf -o "$WORK/docs/networks.json" "http://127.0.0.1:$API_PORT/api/config/networks"
curl -sf -o "$WORK/docs/token-list.json" "http://127.0.0.1:$API_PORT/api/config/token-list"

CEILING=${CEILING:-1}
if [ "$CEILING" = 1 ]; then
  echo "== minimal event-loop server"
  g++ -O2 -std=c++20 bench/core/ceiling.cpp -o "$WORK/ceiling" -I"$(pg_config --includedir)" -lpq -pthread
fi
# ceiling_rate <mode> <wrk args...>: the minimal server's rate for one statement.
ceiling_rate() {
  local mode=$1; shift
  local port; port=$(free_port)
  local threads; threads=$(nproc)
  local per=$(( DB_MAX_CONNECTIONS / threads )); [ "$per" -lt 1 ] && per=1
  "$WORK/ceiling" "$threads" "$per" "$port" "host=127.0.0.1 port=$PGPORT user=explorer dbname=explorer" "$mode" &
  local pid=$!
  wait_for_port "$port"
  local url=$1; shift
  wrk_rate "http://127.0.0.1:$port$url" "$@"
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

echo "== nginx"
NGINX_PORT=$(free_port)
sed -e "s#@WORK@#$WORK#g" -e "s#@PORT@#$NGINX_PORT#g" bench/core/nginx.conf.in > "$WORK/nginx.conf"
nginx -c "$WORK/nginx.conf" -p "$WORK" 2>/dev/null
for _ in $(seq 50); do [ -f "$WORK/nginx.pid" ] && break; sleep 0.1; done
cmp -s "$WORK/docs/networks.json" <(curl -s "http://127.0.0.1:$NGINX_PORT/api/config/networks") \
  || { echo "nginx does not serve the same bytes" >&2; exit 1; }

# wrk_rate <url> [lua args...]: requests per second at 64 connections; non-2xx replies
# make the run fail.
wrk_rate() {
  local url=$1; shift
  local script=()
  [ $# -gt 0 ] && script=(-s bench/core/random_key.lua)
  local out
  out=$(wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "${script[@]}" "$url" ${1:+--} "$@")
  if grep -q "Non-2xx" <<<"$out"; then echo "$out" >&2; echo "non-2xx replies from $url" >&2; exit 1; fi
  awk '/^Requests\/sec/ {printf "%.0f", $2}' <<<"$out"
}
# pg_rate <script> [-D name=value...]: statement-script executions per second.
pg_rate() {
  local script=$1; shift
  PGPASSWORD= pgbench -h 127.0.0.1 -p "$PGPORT" -U explorer -n -M prepared -c "$DB_MAX_CONNECTIONS" \
    -j "$WRK_THREADS" -T "$DURATION" -f "bench/core/$script" "$@" explorer 2>&1 |
    awk '/^tps/ {printf "%.0f", $3}'
}

API="http://127.0.0.1:$API_PORT"
declare -A api pg ceil
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== measuring ($DURATION s each)"
wanted blocks  && { api[blocks]=$(wrk_rate "$API/api/v1/blocks");                               pg[blocks]=$(pg_rate block_list.sql); }
wanted block   && { api[block]=$(wrk_rate "$API/" /api/v1/blocks/138/ "$BLOCKS");                 pg[block]=$(pg_rate block_by_number.sql -D blocks="$BLOCKS"); }
wanted tx      && { api[tx]=$(wrk_rate "$API/" /api/v1/transactions/138/ "$WORK/tx-hashes");      pg[tx]=$(pg_rate tx_by_hash.sql -D txs="$TXS"); }
if [ "$CEILING" = 1 ]; then
  wanted blocks && ceil[blocks]=$(ceiling_rate blocks /api/v1/blocks)
  wanted block  && ceil[block]=$(ceiling_rate block / /api/v1/blocks/138/ "$BLOCKS")
  wanted tx     && ceil[tx]=$(ceiling_rate tx / /api/v1/transactions/138/ "$WORK/tx-hashes")
fi
wanted address && { api[address]=$(wrk_rate "$API/" /api/v1/addresses/138/ "$WORK/addresses");    pg[address]=$(pg_rate address_summary.sql -D addrs="$ADDRS"); }
wanted networks && { api[networks]=$(wrk_rate "$API/api/config/networks"); pg[networks]=$(wrk_rate "http://127.0.0.1:$NGINX_PORT/api/config/networks"); }
wanted tokens   && { api[tokens]=$(wrk_rate "$API/api/config/token-list"); pg[tokens]=$(wrk_rate "http://127.0.0.1:$NGINX_PORT/api/config/token-list"); }

row() {  # name, key, yardstick, target %
  wanted "$2" || return 0
  local pct=$(( 100 * api[$2] / pg[$2] ))
  local verdict=ok; [ "$pct" -lt "$4" ] && verdict=BELOW
  printf '| %s | %s | %s | %s | %d %% | %d %% | %s |\n' "$1" "${api[$2]}" "$3" "${pg[$2]}" "$pct" "$4" "$verdict"
}
{
  echo "core endpoints, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) CPUs, $BLOCKS blocks, $TXS transactions, $ADDRS addresses"
  echo "load average before: $LOAD_BEFORE, after: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "wrk: $CONNECTIONS connections, $WRK_THREADS threads, ${DURATION}s; pgbench: -M prepared -c $DB_MAX_CONNECTIONS (DB_MAX_CONNECTIONS)"
  echo
  echo "| endpoint | API req/s | yardstick | yardstick rate | API / yardstick | target | |"
  echo "|---|---|---|---|---|---|---|"
  row "GET /api/v1/blocks (page 1)" blocks "pgbench, list statement" 80
  row "GET /api/v1/blocks/138/{random n}" block "pgbench, block by number" 80
  row "GET /api/v1/transactions/138/{random hash}" tx "pgbench, tx by hash" 80
  row "GET /api/v1/addresses/138/{random address}" address "pgbench, 5 summary statements" 80
  row "GET /api/config/networks" networks "nginx, same bytes and headers" 100
  row "GET /api/config/token-list" tokens "nginx, same bytes and headers" 100
  if [ "$CEILING" = 1 ]; then
    echo
    echo "Minimal event-loop server (bench/core/ceiling.cpp: $(nproc) loops, same statement, no routing,"
    echo "middleware, log line or escaping) against the same pgbench rate:"
    echo
    echo "| statement | minimal server req/s | pgbench | minimal / pgbench |"
    echo "|---|---|---|---|"
    for key in blocks block tx; do
      [ -n "${ceil[$key]:-}" ] && printf '| %s | %s | %s | %d %% |\n' "$key" "${ceil[$key]}" "${pg[$key]}" $(( 100 * ceil[$key] / pg[$key] ))
    done
  fi
} | tee "$WORK/results.md"
