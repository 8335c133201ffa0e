# Sourced by the load tests: the large sample chain in a PostgreSQL cluster that is kept
# between runs and reloaded only when the sizes change (PGBIN, free_port, wait_for_port and
# pg_as_owner come from scripts/lib/pgcluster.sh).
#
#   sample_chain_start DIR   # cluster in DIR/pgdata; sets PGPORT and PSQL (an array)
#   sample_chain_stop DIR
#
# Reads SAMPLE_DATA (default db/sample-data.sql), and expects to run from the
# repository root.

source scripts/lib/pgcluster.sh

# The chain's size: at least a million blocks and five million transactions.
BLOCKS=${BLOCKS:-1000000}
TXS=${TXS:-5000000}
ADDRS=${ADDRS:-200000}

sample_chain_start() {
  local dir=$1
  mkdir -p "$dir/pgdata"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir/pgdata" && chmod 700 "$dir/pgdata"; fi
  PGPORT=$(free_port)
  if [ ! -f "$dir/pgdata/PG_VERSION" ]; then
    pg_as_owner "$PGBIN/initdb" -D "$dir/pgdata" -U explorer --auth=trust -E UTF8 --locale=C >/dev/null
  fi
  pg_as_owner "$PGBIN/pg_ctl" -D "$dir/pgdata" -l "$dir/pgdata/postgres.log" -w start -o \
    "-p $PGPORT -c listen_addresses=127.0.0.1 -c unix_socket_directories=/tmp -c max_connections=300 \
     -c shared_buffers=2GB -c effective_cache_size=8GB -c work_mem=32MB -c maintenance_work_mem=1GB \
     -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c timezone=UTC" >/dev/null
  PSQL=(psql -h 127.0.0.1 -p "$PGPORT" -U explorer -X -q -v ON_ERROR_STOP=1)
  local sizes="$BLOCKS/$TXS/$ADDRS"
  if [ "$(cat "$dir/loaded" 2>/dev/null)" != "$sizes" ]; then
    echo "   loading $BLOCKS blocks, $TXS transactions, $ADDRS addresses (takes minutes)"
    "${PSQL[@]}" -d postgres -c "DROP DATABASE IF EXISTS explorer" -c "CREATE DATABASE explorer"
    "${PSQL[@]}" -d explorer -f db/schema.sql
    "${PSQL[@]}" -d explorer -v blocks="$BLOCKS" -v txs="$TXS" -v addrs="$ADDRS" \
      -f "${SAMPLE_DATA:-db/sample-data.sql}"
    "${PSQL[@]}" -d explorer -c "VACUUM ANALYZE"
    echo "$sizes" > "$dir/loaded"
  fi
}

sample_chain_stop() {
  pg_as_owner "$PGBIN/pg_ctl" -D "$1/pgdata" -m fast stop >/dev/null 2>&1 || true
}

# Stops what the script started and the cluster in $WORK when the script ends or is stopped.
sample_chain_stop_on_exit() {
  trap 'bench_stop_all; sample_chain_stop "$WORK"' EXIT
  trap 'exit 130' INT TERM
}
