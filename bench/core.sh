#!/usr/bin/env bash
# Load test of the core endpoints on a large sample chain, beside the database's own rate
# for the same statements (pgbench at 64 clients), a minimal event-loop front of the same
# statement (bench/core/ceiling.cpp) and nginx serving the same document bytes. Each row
# runs RUNS times, the API and its yardsticks taking turns, so that a change in the
# machine's load weighs on all of them alike.
#
#   bench/core.sh            # 1,000,000 blocks, 5,000,000 transactions, 3 runs of 15 s per side
#   DURATION=30 RUNS=5 bench/core.sh
#   ONLY="block tx" bench/core.sh    # only these rows (see ROWS below)
#   API_BIN=/path/explorer-api bench/core.sh   # measure that binary instead of building one
#   CEILING=0 bench/core.sh  # without the minimal event-loop server
#   DB_MAX_CONNECTIONS=25 PG_CLIENTS=64 WRK_THREADS=4 CONNECTIONS=64 bench/core.sh
#   BLOCKS=20000 TXS=100000 ADDRS=5000 WORK=/tmp/core-small bench/core.sh   # a small chain
#
# The database cluster is kept in WORK (default bench/results/core/pgdata) and reloaded only
# when the sizes change. The table goes to standard output and to RESULTS/results.md
# (default bench/results/core); every wrk and pgbench output to RESULTS/raw.log.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
source bench/lib/common.sh
source bench/lib/measure.sh

ROWS="blocks block tx txs txs-from address track2 health networks tokens"
ONLY=${ONLY:-$ROWS}
CEILING=${CEILING:-1}
DB_MAX_CONNECTIONS=${DB_MAX_CONNECTIONS:-25}
WORK=${WORK:-$ROOT/bench/results/core}
RESULTS=${RESULTS:-$ROOT/bench/results/core}
JWT_SECRET=bench-secret
CEILING_LOOPS=$(nproc)
CEILING_PER_LOOP=$(( DB_MAX_CONNECTIONS / CEILING_LOOPS )); [ "$CEILING_PER_LOOP" -lt 1 ] && CEILING_PER_LOOP=1

for row in $ONLY; do
  [[ " $ROWS " == *" $row "* ]] || { echo "unknown row '$row' (rows: $ROWS)" >&2; exit 1; }
done

mkdir -p "$WORK/docs" "$WORK/nginx-tmp"
source bench/lib/sample_chain.sh
sample_chain_stop_on_exit

bench_server_binary
bench_begin "$RESULTS"

echo "== database"
sample_chain_start "$WORK"
# Keys for the random lookups.
"${PSQL[@]}" -d explorer -At -c "SELECT hash FROM transactions TABLESAMPLE SYSTEM (2) LIMIT 100000" > "$WORK/tx-hashes"
"${PSQL[@]}" -d explorer -At -c "SELECT DISTINCT from_address FROM transactions TABLESAMPLE SYSTEM (1) LIMIT 20000" > "$WORK/addresses"
# The busiest address of the sample chain, for the track-2 history: the first token
# contract, which receives every sixtieth transaction.
BUSY=$("${PSQL[@]}" -d explorer -At -c "SELECT '0x' || substr(md5('token0'), 1, 20) || substr(md5('token0#'), 1, 20)")

echo "== explorer-api"
bench_start_api "$RESULTS/api.log" CHAIN_ID=138 JWT_SECRET="$JWT_SECRET" \
  DB_HOST=127.0.0.1 DB_PORT="$PGPORT" DB_USER=explorer DB_NAME=explorer \
  DB_MAX_CONNECTIONS="$DB_MAX_CONNECTIONS"
API=http://127.0.0.1:$API_PORT
curl -sf -o "$WORK/docs/networks.json" "$API/api/config/networks"
curl -sf -o "$WORK/docs/token-list.json" "$API/api/config/token-list"

# A track-2 token signed with the server's secret (the claims a wallet sign-in issues).
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
NOW=$(date +%s)
JWT_HEAD=$(printf '{"alg":"HS256","typ":"JWT"}' | b64url)
JWT_CLAIMS=$(printf '{"address":"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed","exp":%d,"iat":%d,"track":2}' \
  $((NOW + 86400)) "$NOW" | b64url)
JWT_SIG=$(printf '%s.%s' "$JWT_HEAD" "$JWT_CLAIMS" | openssl dgst -sha256 -hmac "$JWT_SECRET" -binary | b64url)
TRACK2_AUTH="Authorization: Bearer $JWT_HEAD.$JWT_CLAIMS.$JWT_SIG"
TRACK2_URL="$API/api/v1/track2/address/$BUSY/txs?page=1&limit=20"
if [[ " $ONLY " == *" track2 "* ]]; then
  curl -sf -H "$TRACK2_AUTH" "$TRACK2_URL" | python3 -c '
import json, sys
reply = json.load(sys.stdin)
assert len(reply["data"]) == 20 and reply["pagination"]["total"] > 20, reply["pagination"]' ||
    { echo "the track-2 history does not answer a full page" >&2; exit 1; }
fi

if [ "$CEILING" = 1 ]; then
  echo "== minimal event-loop server"
  g++ -O2 -std=c++20 bench/core/ceiling.cpp -o "$WORK/ceiling" -I"$(pg_config --includedir)" -lpq -pthread
fi
CEILING_PID=""
ceiling_start() {  # mode; sets CEILING_URL
  local port; port=$(free_port)
  bench_spawn "$RESULTS/ceiling.log" "$WORK/ceiling" "$CEILING_LOOPS" "$CEILING_PER_LOOP" "$port" \
    "host=127.0.0.1 port=$PGPORT user=explorer dbname=explorer" "$1"
  CEILING_PID=$SPAWNED_PID
  wait_for_port "$port" || { cat "$RESULTS/ceiling.log" >&2; exit 1; }
  CEILING_URL=http://127.0.0.1:$port
}

echo "== nginx"
NGINX_PORT=$(free_port)
sed -e "s#@WORK@#$WORK#g" -e "s#@PORT@#$NGINX_PORT#g" bench/core/nginx.conf.in > "$WORK/nginx.conf"
bench_start_nginx "$WORK/nginx.conf" "$NGINX_PORT"
NGINX=http://127.0.0.1:$NGINX_PORT
cmp -s "$WORK/docs/networks.json" <(curl -s "$NGINX/api/config/networks") \
  || { echo "nginx does not serve the same bytes" >&2; exit 1; }

# GET <base><prefix><key>, a random key each request: from a file of keys or 0..N-1.
keyed() {  # series base prefix keys-file|N
  bench_wrk "$1" -s bench/core/random_key.lua "$2/" -- "$3" "$4"
}

# One function per row and side: api_<row>, pg_<row> (the yardstick), ceiling_<row> (the
# minimal server, for rows with CEILING_MODE set).
declare -A CEILING_MODE=([blocks]=blocks [block]=block [tx]=tx [txs]=txs [txs-from]=txs-from [health]=ping)
api_blocks()    { bench_wrk api:blocks "$API/api/v1/blocks"; }
pg_blocks()     { bench_pgbench pgbench:blocks -f bench/core/block_list.sql; }
ceil_blocks()   { bench_wrk ceiling:blocks "$CEILING_URL/api/v1/blocks"; }
api_block()     { keyed api:block "$API" /api/v1/blocks/138/ "$BLOCKS"; }
pg_block()      { bench_pgbench pgbench:block -f bench/core/block_by_number.sql -D blocks="$BLOCKS"; }
ceil_block()    { keyed ceiling:block "$CEILING_URL" /api/v1/blocks/138/ "$BLOCKS"; }
api_tx()        { keyed api:tx "$API" /api/v1/transactions/138/ "$WORK/tx-hashes"; }
pg_tx()         { bench_pgbench pgbench:tx -f bench/core/tx_by_hash.sql -D txs="$TXS"; }
ceil_tx()       { keyed ceiling:tx "$CEILING_URL" /api/v1/transactions/138/ "$WORK/tx-hashes"; }
api_txs()       { bench_wrk api:txs "$API/api/v1/transactions"; }
pg_txs()        { bench_pgbench pgbench:txs -f bench/core/tx_list.sql; }
ceil_txs()      { bench_wrk ceiling:txs "$CEILING_URL/api/v1/transactions"; }
api_txs_from()  { keyed api:txs-from "$API" "/api/v1/transactions?from_address=" "$WORK/addresses"; }
pg_txs_from()   { bench_pgbench pgbench:txs-from -f bench/core/tx_list_from.sql -D addrs="$ADDRS"; }
ceil_txs_from() { keyed ceiling:txs-from "$CEILING_URL" /from/ "$WORK/addresses"; }
api_address()   { keyed api:address "$API" /api/v1/addresses/138/ "$WORK/addresses"; }
pg_address()    { bench_pgbench pgbench:address -f bench/core/address_summary.sql -D addrs="$ADDRS"; }
api_track2()    { bench_wrk api:track2 -H "$TRACK2_AUTH" "$TRACK2_URL"; }
pg_track2()     { bench_pgbench pgbench:track2 -f bench/track2/address_txs.sql -D addr="$BUSY"; }
api_health()    { bench_wrk api:health "$API/health"; }
pg_health()     { bench_pgbench pgbench:health -f bench/core/ping.sql; }
ceil_health()   { bench_wrk ceiling:health "$CEILING_URL/health"; }
api_networks()  { bench_wrk api:networks "$API/api/config/networks"; }
pg_networks()   { bench_wrk nginx:networks "$NGINX/api/config/networks"; }
api_tokens()    { bench_wrk api:tokens "$API/api/config/token-list"; }
pg_tokens()     { bench_wrk nginx:tokens "$NGINX/api/config/token-list"; }

echo "== measuring: $RUNS runs of ${DURATION}s per side and row"
for row in $ONLY; do
  fn=${row//-/_}
  mode=""; [ "$CEILING" = 1 ] && mode=${CEILING_MODE[$row]:-}
  [ -n "$mode" ] && ceiling_start "$mode"
  for _ in $(seq "$RUNS"); do
    "api_$fn"
    "pg_$fn"
    if [ -n "$mode" ]; then "ceil_$fn"; fi
  done
  if [ -n "$mode" ]; then bench_stop "$CEILING_PID"; fi
done

# Targets: issue figures (database rows at 64 connections: p99 at most twice pgbench's).
PG="pgbench, same statement"
CEIL="minimal event-loop server, same statement"
wanted() { [[ " $ONLY " == *" $1 "* ]]; }
ceiling_row() {  # endpoint row
  if [ "$CEILING" = 1 ]; then bench_row "$1" "api:$2" "$CEIL" "ceiling:$2" "min=0.85"; fi
}
if wanted blocks; then
  bench_row "GET /api/v1/blocks (page 1)" api:blocks "$PG" pgbench:blocks "min=0.8 p99=2"
  ceiling_row "GET /api/v1/blocks (page 1)" blocks
fi
if wanted block; then
  bench_row "GET /api/v1/blocks/138/{random n}" api:block "$PG" pgbench:block "min=0.7 p99=2"
  ceiling_row "GET /api/v1/blocks/138/{random n}" block
fi
if wanted tx; then
  bench_row "GET /api/v1/transactions/138/{random hash}" api:tx "$PG" pgbench:tx "min=0.8 p99=2"
  ceiling_row "GET /api/v1/transactions/138/{random hash}" tx
fi
if wanted txs; then
  bench_row "GET /api/v1/transactions (page 1)" api:txs "$PG" pgbench:txs "min=0.42 p99=2"
  ceiling_row "GET /api/v1/transactions (page 1)" txs
fi
if wanted txs-from; then
  bench_row "GET /api/v1/transactions?from_address={random}" api:txs-from "$PG" pgbench:txs-from "p99=2"
  ceiling_row "GET /api/v1/transactions?from_address={random}" txs-from
fi
wanted address && bench_row "GET /api/v1/addresses/138/{random address}" api:address \
  "pgbench, the 5 summary statements" pgbench:address "p99=2"
wanted track2 && bench_row "GET /api/v1/track2/address/{busy}/txs?page=1&limit=20" api:track2 \
  "pgbench, the 2 history statements" pgbench:track2 "p99=2"
if wanted health; then
  bench_row "GET /health" api:health "pgbench, SELECT 1" pgbench:health "p99=2"
  if [ "$CEILING" = 1 ]; then
    bench_row "GET /health" api:health "minimal event-loop server, SELECT 1" ceiling:health ""
  fi
fi
wanted networks && bench_row "GET /api/config/networks" api:networks "nginx, same bytes and headers" nginx:networks "min=1.1"
wanted tokens && bench_row "GET /api/config/token-list" api:tokens "nginx, same bytes and headers" nginx:tokens "min=1.1"

bench_report "core endpoints, $(bench_machine_line)" \
  "sample chain: $BLOCKS blocks, $TXS transactions, $ADDRS addresses; busy address $BUSY" \
  "wrk -t$WRK_THREADS -c$CONNECTIONS -d${DURATION}s --latency; pgbench -M prepared -c $PG_CLIENTS -j $WRK_THREADS -T $DURATION (p50/p99 from a $PG_LOG_SAMPLING sample of its transaction log);" \
  "server DB_MAX_CONNECTIONS=$DB_MAX_CONNECTIONS; minimal server (bench/core/ceiling.cpp) $CEILING_LOOPS loops x $CEILING_PER_LOOP connections; $RUNS runs per side, taking turns row by row"
