#!/usr/bin/env bash
# The server's HTTP frame against nginx answering the same bytes (status, body, header
# lines): a 404 path and /health (which pings a real, empty database). Each row runs RUNS
# times, the server and nginx taking turns, with wrk (keep-alive).
#
#   bench/frame.sh [BUILD_DIR]     # the server in BUILD_DIR, or API_BIN, or a Release build
#   DURATION=10 RUNS=3 CONNECTIONS=64 WRK_THREADS=2 NGINX_WORKERS=auto bench/frame.sh
#
# The table goes to standard output and to bench/results/frame/results.md.
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION=${DURATION:-10}
WRK_THREADS=${WRK_THREADS:-2}
source bench/lib/common.sh
source bench/lib/measure.sh
NOT_FOUND_PATH=/bench/not-found

bench_server_binary "${1:-}"
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/install-deps" >&2; exit 1; }
bench_begin bench/results/frame
# The health check pings the database: give it a real one.
bench_throwaway_database explorer-bench

bench_start_api "$WORK/server.log" DB_HOST=127.0.0.1 DB_PORT="$PG_PORT" DB_USER=explorer \
  DB_PASSWORD="$DB_PASSWORD" DB_NAME=explorer JWT_SECRET="$(openssl rand -hex 32)"
API=http://127.0.0.1:$API_PORT

# nginx answers the server's exact replies, captured once (the health reply's timestamp
# stays the one of that moment: same length, same bytes otherwise).
NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes ${NGINX_WORKERS:-auto};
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
$(python3 bench/lib/nginx_reply.py "$API/health" "= /health" "$WORK/nginx")
$(python3 bench/lib/nginx_reply.py "$API$NOT_FOUND_PATH" "/" "$WORK/nginx")
  }
}
CONF
bench_start_nginx "$WORK/nginx/nginx.conf" "$NGINX_PORT"
NGINX=http://127.0.0.1:$NGINX_PORT

header_count() { curl -sS -o /dev/null -D - "$1" | tr -d '\r' | sed -n '2,/^$/p' | grep -c ':'; }
body_size() { curl -sS "$1" | wc -c; }
SHAPE="reply headers (explorer/nginx): 404 $(header_count "$API$NOT_FOUND_PATH")/$(header_count "$NGINX$NOT_FOUND_PATH"),"
SHAPE+=" /health $(header_count "$API/health")/$(header_count "$NGINX/health");"
SHAPE+=" body bytes: 404 $(body_size "$API$NOT_FOUND_PATH")/$(body_size "$NGINX$NOT_FOUND_PATH"),"
SHAPE+=" /health $(body_size "$API/health")/$(body_size "$NGINX/health")"
echo "$SHAPE"

echo "== measuring: $RUNS runs of ${DURATION}s per side and row"
for _ in $(seq "$RUNS"); do
  bench_wrk api:404 "$API$NOT_FOUND_PATH"
  bench_wrk nginx:404 "$NGINX$NOT_FOUND_PATH"
done
for _ in $(seq "$RUNS"); do
  bench_wrk api:health "$API/health"
  bench_wrk nginx:health "$NGINX/health"
done

bench_row "GET $NOT_FOUND_PATH (404)" api:404 "nginx, same reply" nginx:404 "min=1 non2xx"
bench_row "GET /health" api:health "nginx, same reply" nginx:health "min=1"
bench_report "HTTP frame, $(bench_machine_line)" \
  "wrk -t$WRK_THREADS -c$CONNECTIONS -d${DURATION}s --latency, keep-alive; $RUNS runs per side, taking turns; nginx worker_processes ${NGINX_WORKERS:-auto}" \
  "$SHAPE"
