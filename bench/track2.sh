#!/usr/bin/env bash
# Load test of the track-2 address history (page 1, limit 20) for a busy address, beside
# the database's own rate for the same two statements (pgbench), in one run.
#
#   bench/track2.sh            # the core load test's sample chain, 15 s per run
#   DURATION=30 bench/track2.sh
#
# The sample chain lives in the core load test's cluster (bench/results/core/pgdata) and is
# loaded there when missing, so do not run both scripts at the same time. The table goes
# to standard output and to bench/results/track2/results.md.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

DURATION=${DURATION:-15}
CONNECTIONS=64
WRK_THREADS=${WRK_THREADS:-4}
DB_MAX_CONNECTIONS=${DB_MAX_CONNECTIONS:-25}
DATA=${DATA:-$ROOT/bench/results/core}
WORK=${WORK:-$ROOT/bench/results/track2}
BUILD=${BUILD:-$ROOT/build-release}
PGBIN=${PGBIN:-$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)}
JWT_SECRET=bench-track2-secret

mkdir -p "$DATA" "$WORK"
source bench/lib/sample_chain.sh

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  sample_chain_stop "$DATA"
}
trap cleanup EXIT

echo "== building explorer-api (Release)"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DEXPLORER_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j3 --target explorer-api > "$WORK/build.log" 2>&1 \
  || { tail -30 "$WORK/build.log" >&2; exit 1; }

echo "== database"
sample_chain_start "$DATA"
# The busiest address of the sample chain: the first token contract, which receives every
# sixtieth transaction.
ADDR=$("${PSQL[@]}" -d explorer -At -c "SELECT '0x' || substr(md5('token0'), 1, 20) || substr(md5('token0#'), 1, 20)")
COUNT=$("${PSQL[@]}" -d explorer -At -c \
  "SELECT COUNT(*) FROM transactions WHERE chain_id = 138 AND (from_address = '$ADDR' OR to_address = '$ADDR')")
echo "   address $ADDR has $COUNT transactions"

echo "== explorer-api"
API_PORT=$(free_port)
env -i PATH="$PATH" TZ=UTC PORT="$API_PORT" CHAIN_ID=138 JWT_SECRET="$JWT_SECRET" \
  DB_HOST=127.0.0.1 DB_PORT="$PGPORT" DB_USER=explorer DB_NAME=explorer \
  DB_MAX_CONNECTIONS="$DB_MAX_CONNECTIONS" \
  "$BUILD/explorer-api" 2> "$WORK/api.log" &
pids+=($!)
wait_for_port "$API_PORT"

# A track-2 token signed with the server's secret (the claims a wallet sign-in issues).
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
NOW=$(date +%s)
HEADER=$(printf '{"alg":"HS256","typ":"JWT"}' | b64url)
CLAIMS=$(printf '{"address":"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed","exp":%d,"iat":%d,"track":2}' \
  $((NOW + 86400)) "$NOW" | b64url)
SIG=$(printf '%s.%s' "$HEADER" "$CLAIMS" | openssl dgst -sha256 -hmac "$JWT_SECRET" -binary | b64url)
TOKEN="$HEADER.$CLAIMS.$SIG"

URL="http://127.0.0.1:$API_PORT/api/v1/track2/address/$ADDR/txs?page=1&limit=20"
curl -sf -H "Authorization: Bearer $TOKEN" "$URL" > "$WORK/sample-reply.json" ||
  { echo "the endpoint does not answer 200" >&2; exit 1; }
python3 - "$WORK/sample-reply.json" <<'PY'
import json, sys
reply = json.load(open(sys.argv[1]))
assert len(reply["data"]) == 20 and reply["pagination"]["total"] > 20, reply["pagination"]
PY

# The two sides take turns, twice each, so that a change in the machine's load between runs
# weighs on both alike.
api_run() {
  local out
  out=$(wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency -H "Authorization: Bearer $TOKEN" "$URL")
  if grep -q "Non-2xx" <<<"$out"; then echo "$out" >&2; echo "non-2xx replies" >&2; exit 1; fi
  echo "$out" >> "$WORK/wrk.txt"
  awk '/^Requests\/sec/ {printf "%.0f", $2}' <<<"$out"
}
pg_run() {
  pgbench -h 127.0.0.1 -p "$PGPORT" -U explorer -n -M prepared -c "$DB_MAX_CONNECTIONS" \
    -j "$WRK_THREADS" -T "$DURATION" -f bench/track2/address_txs.sql -D addr="$ADDR" explorer 2>&1 |
    awk '/^tps/ {printf "%.0f", $3}'
}
echo "== measuring (2 x $DURATION s each side)"
: > "$WORK/wrk.txt"
A1=$(api_run); P1=$(pg_run); A2=$(api_run); P2=$(pg_run)
API_RATE=$(( (A1 + A2) / 2 )); PG_RATE=$(( (P1 + P2) / 2 ))
API_P99=$(awk '$1 == "99%" {print $2}' "$WORK/wrk.txt" | paste -sd/)

PCT=$((100 * API_RATE / PG_RATE))
VERDICT=ok; [ "$PCT" -lt 80 ] && VERDICT=BELOW
{
  echo "track-2 address history, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) CPUs, $BLOCKS blocks, $TXS transactions, $ADDRS addresses"
  echo "address with $COUNT transactions; wrk: $CONNECTIONS connections, $WRK_THREADS threads, ${DURATION}s; pgbench: -M prepared -c $DB_MAX_CONNECTIONS (DB_MAX_CONNECTIONS)"
  echo
  echo "| endpoint | API req/s (runs) | API p99 | pgbench, same 2 statements (runs) | API / pgbench | target | |"
  echo "|---|---|---|---|---|---|---|"
  printf '| GET /api/v1/track2/address/{busy}/txs?page=1&limit=20 | %s (%s, %s) | %s | %s (%s, %s) | %d %% | 80 %% | %s |\n' \
    "$API_RATE" "$A1" "$A2" "$API_P99" "$PG_RATE" "$P1" "$P2" "$PCT" "$VERDICT"
} | tee "$WORK/results.md"
