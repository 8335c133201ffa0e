#!/usr/bin/env bash
# Loads the server's HTTP frame with wrk (keep-alive, 2 threads, 64 connections) on a 404
# path and on /health, then nginx answering the same 404 reply with the same headers, and
# prints requests per second side by side.
#   bench/frame.sh [BUILD_DIR]     (default build; the server must be built there)
#   DURATION=10s CONNECTIONS=64 THREADS=2 NGINX_WORKERS=auto
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/pgcluster.sh

BUILD_DIR=${1:-build}
SERVER=$BUILD_DIR/explorer-api
[ -x "$SERVER" ] || { echo "no server binary at $SERVER: build it first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/install-deps" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
NOT_FOUND_PATH=/bench/not-found

WORK=$(mktemp -d /tmp/explorer-bench-XXXXXX)
[ "$(id -u)" -eq 0 ] && chmod 755 "$WORK"
SERVER_PID="" NGINX_PID=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
  pg_cluster_stop "$WORK/pg"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The health check pings the database: give it a real one.
PG_PORT=$(free_port)
DB_PASSWORD=$(openssl rand -hex 16)
pg_cluster_init "$WORK/pg" "$PG_PORT"
pg_cluster_start "$WORK/pg"
pg_cluster_create_db "$WORK/pg" "$PG_PORT" explorer "$DB_PASSWORD"

SERVER_PORT=$(free_port)
env -i PATH="$PATH" TZ=UTC PORT="$SERVER_PORT" \
  DB_HOST=127.0.0.1 DB_PORT="$PG_PORT" DB_USER=explorer DB_PASSWORD="$DB_PASSWORD" DB_NAME=explorer \
  JWT_SECRET="$(openssl rand -hex 32)" \
  "$SERVER" 2>"$WORK/server.log" &
SERVER_PID=$!
wait_for_port "$SERVER_PORT" || { echo "server did not start:" >&2; cat "$WORK/server.log" >&2; exit 1; }

# nginx answers our exact 404 reply: same status, body and header lines (it adds Server,
# Date, Content-Length and Connection itself).
REPLY=$(curl -sS -i "http://127.0.0.1:$SERVER_PORT$NOT_FOUND_PATH")
CONTENT_TYPE=$(printf '%s\n' "$REPLY" | tr -d '\r' | awk -F': ' 'tolower($1)=="content-type"{print $2; exit}')
ADD_HEADERS=$(printf '%s\n' "$REPLY" | tr -d '\r' | sed -n '2,/^$/p' | grep -v '^$' |
  grep -viE '^(date|content-length|content-type|connection|server|keep-alive|transfer-encoding):' |
  while IFS= read -r line; do
    name=${line%%:*}
    value=${line#*: }
    value=${value//\\/\\\\}
    value=${value//\"/\\\"}
    printf '      add_header %s "%s" always;\n' "$name" "$value"
  done)
NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes ${NGINX_WORKERS:-auto};
$([ "$(id -u)" -eq 0 ] && echo "user root;")
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log $WORK/nginx/access.log;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server_tokens off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      default_type "${CONTENT_TYPE:-text/plain; charset=utf-8}";
$ADD_HEADERS
      return 404 "404 page not found\n";
    }
  }
}
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >/dev/null 2>&1 &
NGINX_PID=$!
wait_for_port "$NGINX_PORT" || { echo "nginx did not start:" >&2; cat "$WORK/nginx/error.log" >&2; exit 1; }

header_count() { curl -sS -o /dev/null -D - "$1" | tr -d '\r' | sed -n '2,/^$/p' | grep -c ':'; }
echo "404 reply headers: explorer $(header_count "http://127.0.0.1:$SERVER_PORT$NOT_FOUND_PATH")," \
     "nginx $(header_count "http://127.0.0.1:$NGINX_PORT$NOT_FOUND_PATH")"

rate() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$1" | awk '/^Requests\/sec:/{print $2}'
}
echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION (keep-alive)"
OURS_404=$(rate "http://127.0.0.1:$SERVER_PORT$NOT_FOUND_PATH")
OURS_HEALTH=$(rate "http://127.0.0.1:$SERVER_PORT/health")
NGINX_404=$(rate "http://127.0.0.1:$NGINX_PORT$NOT_FOUND_PATH")
printf '%-28s %12s\n' "target" "requests/s"
printf '%-28s %12s\n' "explorer-api 404" "$OURS_404"
printf '%-28s %12s\n' "explorer-api /health" "$OURS_HEALTH"
printf '%-28s %12s\n' "nginx constant 404" "$NGINX_404"
awk -v a="$OURS_404" -v b="$NGINX_404" 'BEGIN{ if (b > 0) printf "explorer-api 404 / nginx: %.0f%%\n", 100 * a / b }'
