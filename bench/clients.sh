#!/usr/bin/env bash
# Throughput against the number of clients, on the core load test's sample chain: the
# address summary, the block list and a block by number (random numbers), each with 64,
# 500, 2,000 and 10,000 keep-alive connections, with the server's database pool at its
# default and at 64. The server and PostgreSQL run on SERVER_CPUS, wrk (and this script)
# on CLIENT_CPUS, so that the clients do not take the server's CPUs. Beside every run's
# rate, the CPU time PostgreSQL and the server used during it (in cores: CPU seconds per
# second of the run), read from /proc. Runs take turns (every path and connection count
# of one pool, then the other pool, RUNS times over); the table gives every run, the
# medians and each median's ratio to the same path's at 64 connections. With API_BINS the
# builds take turns as well (every build, each with both pools, in each of the RUNS rounds),
# so that a machine whose load moves weighs on all of them alike; each gets its own table,
# and its runs go to OUT/build1, OUT/build2, ... in the order given.
#
#   bench/clients.sh                    # 3 runs of 10 s per cell, pools 25 and 64
#   RUNS=3 DURATION=10 POOLS="25 64" CLIENTS="64 500 2000 10000" PATHS="address blocks block" bench/clients.sh
#   SERVER_CPUS=2-7 CLIENT_CPUS=0-1 WRK_THREADS=4 WRK_TIMEOUT=10s bench/clients.sh
#   API_BIN=/path/explorer-api WORK=/work/chain bench/clients.sh
#   API_BINS="/before/explorer-api /after/explorer-api" bench/clients.sh   # builds taking turns
#   BLOCKS=20000 TXS=100000 ADDRS=5000 WORK=/tmp/core-small bench/clients.sh   # a small chain
#
# Targets: at every count above 64 each path answers at no less than 0.95x of its rate at
# 64, and PostgreSQL's CPU at 2,000 is no less than 0.95x of its CPU at 64. The table goes
# to standard output and to bench/results/clients/results.md (OUT names another folder);
# every wrk output to raw.log there. Do not run it beside another load test: they share
# the cluster in WORK and the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
DURATION=${DURATION:-10}
WRK_TIMEOUT=${WRK_TIMEOUT:-10s}
source bench/lib/common.sh
source bench/lib/measure.sh

POOLS=${POOLS:-25 64}
CLIENTS=${CLIENTS:-64 500 2000 10000}
PATHS=${PATHS:-address blocks block}
SERVER_CPUS=${SERVER_CPUS:-2-7}
CLIENT_CPUS=${CLIENT_CPUS:-0-1}
WORK=${WORK:-$ROOT/bench/results/core}
OUT=${OUT:-$ROOT/bench/results/clients}
PGBIN=${PGBIN:-$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)}

bench_raise_fd_limit
FD_LIMIT=$(ulimit -n)
for c in $CLIENTS; do
  [ "$FD_LIMIT" -gt $((c + 100)) ] || echo "warning: descriptor limit $FD_LIMIT is below $c clients" >&2
done

# Runs this shell, and all it starts from now on, on the CPUs `$1`.
pin() {
  taskset -pc "$1" $$ >/dev/null
}

mkdir -p "$WORK"
source bench/lib/sample_chain.sh
sample_chain_stop_on_exit

if [ -n "${API_BINS:-}" ]; then
  read -r -a BUILDS <<<"$API_BINS"
else
  bench_server_binary
  BUILDS=("$API_BIN")
fi
# Where build $1 (from 1) keeps its runs.
build_out() {
  if [ "${#BUILDS[@]}" -eq 1 ]; then echo "$OUT"; else echo "$OUT/build$1"; fi
}
declare -a MACHINES
for i in "${!BUILDS[@]}"; do
  [ -x "${BUILDS[$i]}" ] || { echo "no server binary at ${BUILDS[$i]}" >&2; exit 1; }
  API_BIN=${BUILDS[$i]}
  MACHINES[i]=$(bench_machine_line)  # before this shell leaves most CPUs to the server
  bench_begin "$(build_out $((i + 1)))"
  : >"$BENCH_OUT/cpu.tsv"
done

echo "== database (cpus $SERVER_CPUS)"
pin "$SERVER_CPUS"
sample_chain_start "$WORK"
PG_PID=$(head -1 "$WORK/pgdata/postmaster.pid")
"${PSQL[@]}" -d explorer -At -c "SELECT DISTINCT from_address FROM transactions TABLESAMPLE SYSTEM (1) LIMIT 20000" > "$WORK/addresses"

# The server with a pool of $1, on the server's CPUs; this shell goes back to the clients'.
start_api() {
  pin "$SERVER_CPUS"
  bench_start_api "$BENCH_OUT/api-pool$1.log" CHAIN_ID=138 JWT_SECRET=bench-secret \
    DB_HOST=127.0.0.1 DB_PORT="$PGPORT" DB_USER=explorer DB_NAME=explorer DB_MAX_CONNECTIONS="$1"
  API=http://127.0.0.1:$API_PORT
  pin "$CLIENT_CPUS"
  # Every connection of the pool opened and the caches warm before the first measured run.
  wrk -t"$WRK_THREADS" -c64 -d3s -s bench/core/random_key.lua "$API/" -- /api/v1/addresses/138/ \
    "$WORK/addresses" >/dev/null
}

# CPU seconds used so far by process $1 and its children, living or ended.
cpu_seconds() {
  python3 - "$1" <<'PY'
import os, sys
root = int(sys.argv[1])
tick = os.sysconf("SC_CLK_TCK")
total = 0
for entry in os.listdir("/proc"):
    if not entry.isdigit():
        continue
    try:
        with open(f"/proc/{entry}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        continue
    pid, ppid = int(entry), int(fields[1])
    if pid == root or ppid == root:
        # utime, stime, and the children's that were waited for (cutime, cstime)
        total += sum(int(v) for v in fields[11:15])
print(total / tick)
PY
}

path_args() {  # path
  case $1 in
    address) echo "-s bench/core/random_key.lua $API/ -- /api/v1/addresses/138/ $WORK/addresses" ;;
    blocks) echo "$API/api/v1/blocks" ;;
    block) echo "-s bench/core/random_key.lua $API/ -- /api/v1/blocks/138/ $BLOCKS" ;;
    *) echo "unknown path '$1' (paths: address blocks block)" >&2; return 1 ;;
  esac
}
API=""  # set by start_api
for path in $PATHS; do path_args "$path" >/dev/null; done

# One run: the rate (runs.tsv) and the cores PostgreSQL and the server used (cpu.tsv).
measure() {  # path pool connections
  local series="$1 pool$2 c$3" pg0 api0 t0 pg1 api1 t1
  local -a args
  read -r -a args <<<"$(path_args "$1")"
  pg0=$(cpu_seconds "$PG_PID") api0=$(cpu_seconds "$API_PID") t0=$(date +%s.%N)
  CONNECTIONS=$3 bench_wrk "$series" "${args[@]}"
  t1=$(date +%s.%N) pg1=$(cpu_seconds "$PG_PID") api1=$(cpu_seconds "$API_PID")
  awk -v s="$series" -v p0="$pg0" -v p1="$pg1" -v a0="$api0" -v a1="$api1" -v t0="$t0" -v t1="$t1" \
    'BEGIN { printf "%s\t%.3f\t%.3f\n", s, (p1 - p0) / (t1 - t0), (a1 - a0) / (t1 - t0) }' | tee -a "$BENCH_OUT/cpu.tsv" |
    awk -F'\t' '{ printf "   %-28s PostgreSQL %.2f cores, server %.2f cores\n", $1, $2, $3 }'
  drain
}

# Waits (2 minutes at most) until PostgreSQL is idle: requests of clients that left are still
# answered after a run (a client's leaving ends nothing already asked), and the next run must
# not share the database with them.
drain() {
  local before now
  now=$(cpu_seconds "$PG_PID")
  for _ in $(seq 240); do
    sleep 0.5
    before=$now
    now=$(cpu_seconds "$PG_PID")
    awk -v b="$before" -v n="$now" 'BEGIN { exit !((n - b) / 0.5 < 0.2) }' && break
  done
}

echo "== measuring: $RUNS runs of ${DURATION}s per cell; server on cpus $SERVER_CPUS, wrk -t$WRK_THREADS on cpus $CLIENT_CPUS"
for _ in $(seq "$RUNS"); do
  for i in "${!BUILDS[@]}"; do
    API_BIN=${BUILDS[$i]}
    BENCH_OUT=$(build_out $((i + 1)))
    [ "${#BUILDS[@]}" -eq 1 ] || echo "== build $((i + 1)): $API_BIN"
    for pool in $POOLS; do
      start_api "$pool"
      for path in $PATHS; do
        for c in $CLIENTS; do measure "$path" "$pool" "$c"; done
      done
      bench_stop "$API_PID"
    done
  done
done

{
  for i in "${!BUILDS[@]}"; do
    dir=$(build_out $((i + 1)))
    [ "${#BUILDS[@]}" -eq 1 ] || echo "### build $((i + 1))"
    echo "clients, ${MACHINES[i]}"
    echo "sample chain: $BLOCKS blocks, $TXS transactions; server and PostgreSQL on cpus $SERVER_CPUS, wrk -t$WRK_THREADS on cpus $CLIENT_CPUS," \
      "-d${DURATION}s --timeout $WRK_TIMEOUT; $RUNS runs per cell, taking turns; cores: CPU seconds per second of the run"
    echo
    python3 bench/lib/clients_table.py "$dir/runs.tsv" "$dir/cpu.tsv" "${CLIENTS%% *}"
    echo
  done
} | tee "$OUT/results.md"
