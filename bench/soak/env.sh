# Shared by bench/soak.sh and bench/drills.sh (source it): a throwaway PostgreSQL loaded with
# the sample chain, Redis, an anvil dev node behind bench/soak/fakenode.py (which can stop,
# slow down or garble the node's answers), the server itself and a signed-in track-2 wallet.
# Everything runs on loopback; soak_cleanup (installed on EXIT) stops what was started.
#
# Settings (environment): BUILD (the build folder with explorer-api, default build-rel),
# SAMPLE_SQL (default db/sample-data.sql), SAMPLE_BLOCKS, SAMPLE_TXS, OUT (results folder).

SOAK_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$SOAK_ROOT/scripts/lib/pgcluster.sh"  # PGBIN, pg_cluster_*, free_port, wait_for_port
BUILD=${BUILD:-$SOAK_ROOT/build-rel}
SAMPLE_SQL=${SAMPLE_SQL:-$SOAK_ROOT/db/sample-data.sql}
SAMPLE_BLOCKS=${SAMPLE_BLOCKS:-5000}
SAMPLE_TXS=${SAMPLE_TXS:-20000}
ANVIL=$SOAK_ROOT/tools/node_modules/.bin/anvil
# The dev node's first three accounts; the sample data gives them tracks 4, 3 and 2.
TRACK4_KEY=0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80
TRACK3_KEY=0x59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d
TRACK2_KEY=0x5de4111afa1a4b94908f83103eb1f1706367c2e68ca870fc3fb9a804cdab365a

SOAK_WORK=$(mktemp -d /tmp/explorer-soak-XXXXXX)
chmod 755 "$SOAK_WORK"
SOAK_PIDS=()
SERVER_PID="" REDIS_PID="" NODE_PID=""

soak_log() { printf '%s %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }
wait_port() { wait_for_port "$1" 300; }

soak_cleanup() {
  local pid
  for pid in "$SERVER_PID" "$NODE_PID" "$REDIS_PID" "${SOAK_PIDS[@]}"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  pg_cluster_stop "$PG_DIR" immediate
  rm -rf "$SOAK_WORK"
}

# PostgreSQL with the schema and the sample chain, owned by the role `explorer`; the server
# signs in with DB_PASSWORD over TCP, the scripts through the cluster's socket folder.
PG_DIR=$SOAK_WORK/pg
PG_PORT=$(free_port)
DB_PASSWORD=$(openssl rand -hex 16)
PSQL=("$PGBIN/psql" -h "$PG_DIR" -p "$PG_PORT" -U explorer -d explorer -X -q -v ON_ERROR_STOP=1)
pg_start() { pg_cluster_start "$PG_DIR"; }
pg_stop() { pg_cluster_stop "$PG_DIR" "${1:-fast}"; }
soak_start_postgres() {
  pg_cluster_init "$PG_DIR" "$PG_PORT" && pg_start &&
    pg_cluster_create_db "$PG_DIR" "$PG_PORT" explorer "$DB_PASSWORD" &&
    pg_cluster_load_sample "$PG_DIR" "$PG_PORT" explorer blocks="$SAMPLE_BLOCKS" txs="$SAMPLE_TXS" &&
    "$PGBIN/psql" -h "$PG_DIR" -p "$PG_PORT" -U postgres -d explorer -X -q -c "VACUUM ANALYZE" >/dev/null
}

REDIS_PORT=$(free_port)
redis_start() {
  redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no \
    >"$SOAK_WORK/redis.log" 2>&1 &
  REDIS_PID=$!
  wait_port "$REDIS_PORT"
}
redis_stop() { kill "$REDIS_PID"; wait "$REDIS_PID" 2>/dev/null; REDIS_PID=""; }

# anvil with 64 empty blocks and a few transfers, reached through the fault-injecting proxy.
ANVIL_PORT=$(free_port)
NODE_PORT=$(free_port)
NODE_MODE_FILE=$SOAK_WORK/node-mode
rpc() {
  curl -s -X POST -H 'Content-Type: application/json' \
    -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$1\",\"params\":$2}" "http://127.0.0.1:$ANVIL_PORT"
}
soak_start_node() {
  "$ANVIL" --port "$ANVIL_PORT" --host 127.0.0.1 --silent >/dev/null 2>&1 &
  SOAK_PIDS+=($!)
  wait_port "$ANVIL_PORT"
  rpc anvil_mine '["0x40"]' >/dev/null
  local from=0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266 to=0x70997970C51812dc3A010C7d01b50e0d17dc79C8
  NODE_TX=$(rpc eth_sendTransaction "[{\"from\":\"$from\",\"to\":\"$to\",\"value\":\"0x1\"}]" |
    /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["result"])')
  NODE_ADDR=$to
  echo pass >"$NODE_MODE_FILE"
  node_proxy_start
}
node_proxy_start() {
  /usr/bin/python3 "$SOAK_ROOT/bench/soak/fakenode.py" "$NODE_PORT" "$ANVIL_PORT" "$NODE_MODE_FILE" \
    >>"$SOAK_WORK/fakenode.log" 2>&1 &
  NODE_PID=$!
  wait_port "$NODE_PORT"
}
node_proxy_stop() { kill "$NODE_PID"; wait "$NODE_PID" 2>/dev/null; NODE_PID=""; }
node_mode() { echo "$1" >"$NODE_MODE_FILE"; }

# The server, with the production environment keys only. Its log (one line per request)
# goes to a file; server_log_extract keeps the lines that are not request lines.
API_PORT=$(free_port)
JWT_SECRET=$(openssl rand -hex 32)
soak_start_server() {  # $1: REDIS_URL or empty
  env -i PATH="$PATH" TZ=UTC PORT="$API_PORT" CHAIN_ID=138 JWT_SECRET="$JWT_SECRET" \
    DB_HOST=127.0.0.1 DB_PORT="$PG_PORT" DB_USER=explorer DB_PASSWORD="$DB_PASSWORD" \
    DB_NAME=explorer DB_SSLMODE=disable \
    RPC_URL="http://127.0.0.1:$NODE_PORT" ${1:+REDIS_URL="$1"} \
    "$BUILD/explorer-api" 2>"$SOAK_WORK/api-full.log" &
  SERVER_PID=$!
  wait_port "$API_PORT" || { cat "$SOAK_WORK/api-full.log" >&2; return 1; }
}
server_log_extract() {  # $1: output file
  grep -aEv ' (GET|POST|HEAD|PUT|DELETE|OPTIONS|PATCH) [^ ]* [0-9]{3} [0-9.]+(ns|µs|us|ms|s|m[0-9.]+s|h[0-9hms.]+)$' \
    "$SOAK_WORK/api-full.log" >"$1"
}
API=http://127.0.0.1:$API_PORT

# Signs a wallet in through the API (nonce, signed message, token) and prints the token.
sign_in() {  # $1: private key, $2: the track the sample data gives it
  local address nonce signed
  address=$(node -e "const {ethers}=require('$SOAK_ROOT/tools/node_modules/ethers'); console.log(new ethers.Wallet('$1').address)")
  nonce=$(curl -sf -X POST -d "{\"address\":\"$address\"}" "$API/api/v1/auth/nonce" |
    /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["nonce"])')
  read -r address signed < <(node "$SOAK_ROOT/tests/e2e/sign.js" "$1" "$nonce")
  curl -sf -X POST -d "{\"address\":\"$address\",\"nonce\":\"$nonce\",\"signature\":\"$signed\"}" \
    "$API/api/v1/auth/wallet" |
    /usr/bin/python3 -c "import json,sys; r=json.load(sys.stdin); assert r['track']==$2, r; print(r['token'])"
}
soak_sign_in() { TOKEN=$(sign_in "$TRACK2_KEY" 2) && [ -n "$TOKEN" ]; }

# Sample values for the traffic: a block, a transaction and a busy address of the sample chain.
soak_pick_samples() {
  SAMPLE_BLOCK=$("${PSQL[@]}" -At -c "SELECT number FROM blocks WHERE chain_id = 138 ORDER BY number DESC OFFSET 10 LIMIT 1")
  SAMPLE_TX=$("${PSQL[@]}" -At -c "SELECT hash FROM transactions WHERE chain_id = 138 ORDER BY block_number DESC OFFSET 5 LIMIT 1")
  SAMPLE_ADDR=$("${PSQL[@]}" -At -c "SELECT from_address FROM transactions WHERE chain_id = 138 GROUP BY 1 ORDER BY count(*) DESC LIMIT 1")
}

# Resident memory (kB), open descriptors and threads of a process, one line per sample.
sample_process() {  # $1: pid, $2: interval seconds, $3: output file
  echo "time_s rss_kb fds threads" >"$3"
  local start=$SECONDS
  while kill -0 "$1" 2>/dev/null; do
    local rss threads fds
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null) || break
    threads=$(awk '/^Threads/ {print $2}' "/proc/$1/status" 2>/dev/null) || break
    fds=$(ls "/proc/$1/fd" 2>/dev/null | wc -l)
    echo "$((SECONDS - start)) $rss $fds $threads" >>"$3"
    sleep "$2"
  done
}
proc_snapshot() {  # $1: pid -> "rss_kb fds threads"
  echo "$(awk '/^VmRSS/ {print $2}' "/proc/$1/status") $(ls "/proc/$1/fd" | wc -l) $(awk '/^Threads/ {print $2}' "/proc/$1/status")"
}
