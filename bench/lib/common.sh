# Sourced by the load tests (from the repository root): the binary under test, background
# processes that are stopped on exit, and nginx as a yardstick. free_port and wait_for_port
# come from scripts/lib/pgcluster.sh.
#
#   bench_server_binary [BUILD_DIR]   # sets API_BIN (see below)
#   bench_spawn LOG cmd...            # starts cmd in the background; sets SPAWNED_PID
#   bench_stop PID                    # stops one of them
#   bench_start_api LOG VAR=value...  # explorer-api with exactly this environment; sets API_PID, API_PORT
#   bench_start_nginx CONF PORT       # nginx in the foreground of a background job; sets NGINX_PID
#   bench_stop_all                    # what bench_spawn started (install it on EXIT)
#   bench_throwaway_database NAME     # an empty database "explorer" in a fresh cluster; sets
#                                     # WORK, PG_PORT, DB_PASSWORD; all is stopped and removed on exit
#   bench_also_on_exit COMMAND        # runs COMMAND too on exit, after what the EXIT trap ran so far

source scripts/lib/pgcluster.sh

# Run lengths are whole seconds (pgbench needs them so); "10s" is accepted as well.
DURATION=${DURATION:-15}
DURATION=${DURATION%s}
RUNS=${RUNS:-3}

# The binary under test: API_BIN when set, else BUILD_DIR/explorer-api when a build folder
# is given, else a Release build of this checkout in build-release.
bench_server_binary() {
  if [ -n "${API_BIN:-}" ]; then
    :
  elif [ -n "${1:-}" ]; then
    API_BIN=$1/explorer-api
  else
    local build=${BUILD:-build-release}
    echo "== building explorer-api (Release) in $build"
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DEXPLORER_BENCH=OFF >/dev/null
    cmake --build "$build" -j3 --target explorer-api >"$build/bench-build.log" 2>&1 ||
      { tail -30 "$build/bench-build.log" >&2; return 1; }
    API_BIN=$build/explorer-api
  fi
  [ -x "$API_BIN" ] || { echo "no server binary at $API_BIN: build it first" >&2; return 1; }
  API_BIN=$(realpath "$API_BIN")
}

BENCH_PIDS=()
bench_spawn() {
  local log=$1; shift
  "$@" >"$log" 2>&1 &
  SPAWNED_PID=$!
  BENCH_PIDS+=("$SPAWNED_PID")
}

bench_stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

bench_stop_all() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${BENCH_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  BENCH_PIDS=()
}

bench_start_api() {
  local log=$1; shift
  API_PORT=$(free_port)
  bench_spawn "$log" env -i PATH="$PATH" TZ=UTC PORT="$API_PORT" "$@" "$API_BIN"
  API_PID=$SPAWNED_PID
  wait_for_port "$API_PORT" 300 || { echo "explorer-api did not start:" >&2; cat "$log" >&2; return 1; }
}

# The configuration's own "daemon" and "user" lines are left out: these are set here.
bench_start_nginx() {
  local conf=$1 port=$2 global="daemon off;"
  [ "$(id -u)" -eq 0 ] && global+=" user root;"
  bench_spawn "$conf.log" nginx -p "$(dirname "$conf")" -c "$conf" -g "$global"
  NGINX_PID=$SPAWNED_PID
  wait_for_port "$port" || { echo "nginx did not start:" >&2; cat "$conf.log" >&2; return 1; }
}

bench_throwaway_database() {
  WORK=$(mktemp -d "/tmp/$1-XXXXXX")
  [ "$(id -u)" -eq 0 ] && chmod 755 "$WORK"
  trap 'bench_stop_all; pg_cluster_stop "$WORK/pg"; rm -rf "$WORK"' EXIT
  trap 'exit 130' INT TERM
  PG_PORT=$(free_port)
  DB_PASSWORD=$(openssl rand -hex 16)
  pg_cluster_init "$WORK/pg" "$PG_PORT"
  pg_cluster_start "$WORK/pg"
  pg_cluster_create_db "$WORK/pg" "$PG_PORT" explorer "$DB_PASSWORD"
}

bench_also_on_exit() {
  local -a earlier=()
  eval "earlier=($(trap -p EXIT))"  # trap -- 'COMMANDS' EXIT
  trap "${earlier[2]:+${earlier[2]}; }$1" EXIT
}

# Raises this shell's descriptor limit (and so its children's) to the hard limit.
bench_raise_fd_limit() {
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
}

# The machine's state, for the table header.
bench_machine_line() {
  echo "$(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg), server $API_BIN (built $(date -u -r "$API_BIN" +%Y-%m-%dT%H:%M:%SZ))"
}
