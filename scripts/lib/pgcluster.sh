# Throwaway PostgreSQL cluster helpers for the local run and the benchmarks, and the port
# helpers they share. Source it, then: pg_cluster_init DIR PORT; pg_cluster_start DIR;
# pg_cluster_create_db DIR PORT NAME PASSWORD; pg_cluster_load_sample DIR PORT NAME [VAR=VALUE...];
# pg_cluster_stop DIR [MODE]. PostgreSQL refuses to run as root, so as root it runs as
# `postgres`. PGBIN (default: the newest installed PostgreSQL) names its programs' folder.

PGBIN=${PGBIN:-$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)}
PGCLUSTER_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# Fails when the `postgres` user cannot reach the folder (for example a checkout under /root).
pg_dir_usable() {
  local dir=$1
  [ "$(id -u)" -ne 0 ] && return 0
  mkdir -p "$dir"
  chown postgres: "$dir"
  runuser -u postgres -- test -w "$dir"
}

pg_cluster_init() {
  local dir=$1 port=$2
  rm -rf "$dir"
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
  pg_as_owner "$PGBIN/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C \
    --no-sync --no-instructions >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; return 1; }
  # Indexed timestamps hold UTC wall-clock times; the cluster's clock agrees.
  cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
max_connections = 200
fsync = off
synchronous_commit = off
full_page_writes = off
timezone = 'UTC'
log_timezone = 'UTC'
password_encryption = 'scram-sha-256'
CONF
  cat >"$dir/data/pg_hba.conf" <<CONF
local all all trust
host all all 127.0.0.1/32 scram-sha-256
host all all ::1/128 scram-sha-256
CONF
}

pg_cluster_start() {
  local dir=$1
  pg_as_owner "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -w -t 60 start >/dev/null
}

# MODE is pg_ctl's shutdown mode: fast (the default), smart or immediate.
pg_cluster_stop() {
  local dir=$1 mode=${2:-fast}
  [ -f "$dir/data/postmaster.pid" ] || return 0
  pg_as_owner "$PGBIN/pg_ctl" -D "$dir/data" -m "$mode" -w stop >/dev/null 2>&1 || true
}

# Creates the role `explorer` with the password and a database it owns, loaded with the schema.
pg_cluster_create_db() {
  local dir=$1 port=$2 name=$3 password=$4
  local psql=("$PGBIN/psql" -h "$dir" -p "$port" -X -q -v ON_ERROR_STOP=1)
  "${psql[@]}" -U postgres -d postgres -c "CREATE ROLE explorer LOGIN PASSWORD '$password'" >/dev/null
  "${psql[@]}" -U postgres -d postgres -c "CREATE DATABASE $name OWNER explorer" >/dev/null
  "${psql[@]}" -U explorer -d "$name" -f "$PGCLUSTER_ROOT/db/schema.sql" >/dev/null
}

# Runs SAMPLE_SQL (default db/sample-data.sql) with psql variables given as NAME=VALUE
# arguments.
pg_cluster_load_sample() {
  local dir=$1 port=$2 name=$3
  shift 3
  local vars=()
  for kv in "$@"; do vars+=(-v "$kv"); done
  "$PGBIN/psql" -h "$dir" -p "$port" -X -q -v ON_ERROR_STOP=1 -U explorer -d "$name" "${vars[@]}" \
    -f "${SAMPLE_SQL:-$PGCLUSTER_ROOT/db/sample-data.sql}" >/dev/null
}

# A free loopback TCP port.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_for_port() {
  local port=$1 tries=${2:-200}
  for _ in $(seq "$tries"); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
