#!/usr/bin/env bash
# Soak: mixed traffic for DURATION seconds (default 600) against one server, on 256
# keep-alive connections plus CHURN_RATE (default 1000) connections opened and closed per
# second, while the server's resident memory, open descriptors and threads are sampled.
#
#   bench/soak.sh                      # 10 minutes
#   DURATION=60 bench/soak.sh          # a short run
#
# Traffic: the two built-in documents, block and transaction lists and details, the address
# summary, track-2 history with a token from a real wallet sign-in, sign-in nonce requests
# (all on 252 connections, wrk + bench/soak/mixed.lua), and the track-1 endpoints with a warm
# cache on the remaining 4 (kept few so that expiring cache entries never exhaust the node
# budget of 100 calls a minute). Pass: no 5xx, no connection error, memory flat after
# warm-up, descriptors and threads back to their idle level afterwards. Results go to
# standard output and bench/results/soak/ (needs explorer-api built in BUILD, default
# build-rel; anvil and ethers in tools/node_modules).
set -uo pipefail
source "$(dirname "$0")/soak/env.sh"
trap soak_cleanup EXIT
DURATION=${DURATION:-600}
CHURN_RATE=${CHURN_RATE:-1000}
KEEPALIVE=${KEEPALIVE:-256}
SOAK_DELAY_MS=${SOAK_DELAY_MS:-20}
SAMPLE_EVERY=${SAMPLE_EVERY:-5}
OUT=${OUT:-$SOAK_ROOT/bench/results/soak}
mkdir -p "$OUT"

[ -x "$BUILD/explorer-api" ] || { echo "build explorer-api in $BUILD first (cmake --build $BUILD --target explorer-api)" >&2; exit 1; }
ulimit -n 65536 2>/dev/null || true

soak_log "starting PostgreSQL, the node and the server"
soak_start_postgres || exit 1
soak_start_node || exit 1
soak_start_server "" || exit 1
soak_sign_in || { echo "sign-in failed" >&2; exit 1; }
soak_pick_samples
soak_log "server pid $SERVER_PID on port $API_PORT, file limit $(awk '/open files/ {print $4}' /proc/$SERVER_PID/limits)"

# One request per line: METHOD PATH [BODY].
REQ=$SOAK_WORK/requests.txt
{
  echo "GET /api/config/networks"
  echo "GET /api/config/token-list"
  echo "GET /api/v1/blocks?page=1&page_size=20"
  echo "GET /api/v1/blocks?page=3&page_size=50"
  echo "GET /api/v1/blocks/138/$SAMPLE_BLOCK"
  echo "GET /api/v1/transactions?page=1&page_size=20"
  echo "GET /api/v1/transactions/138/$SAMPLE_TX"
  echo "GET /api/v1/addresses/138/$SAMPLE_ADDR"
  echo "GET /api/v1/track2/address/$SAMPLE_ADDR/txs?page=1&limit=20"
  for i in 1 2 3 4; do
    echo "POST /api/v1/auth/nonce {\"address\":\"0x$(printf '%040x' $((0xabc000 + i)))\"}"
  done
} >"$REQ"
TRACK1=$SOAK_WORK/track1.txt
{
  echo "GET /api/v1/track1/blocks/latest?limit=5"
  echo "GET /api/v1/track1/block/10"
  echo "GET /api/v1/track1/tx/$NODE_TX"
  echo "GET /api/v1/track1/address/$NODE_ADDR/balance"
  echo "GET /api/v1/track1/bridge/status"
} >"$TRACK1"
CHURN=$SOAK_WORK/churn.txt
grep -v '^POST' "$REQ" >"$CHURN"

# Every request must succeed before the run starts.
while read -r method path body; do
  hdr=(); [[ $path == */track2/* ]] && hdr=(-H "Authorization: Bearer $TOKEN")
  code=$(curl -s -o "$SOAK_WORK/check.json" -w '%{http_code}' -X "$method" "${hdr[@]}" ${body:+-d "$body"} "$API$path")
  [ "$code" = 200 ] || { echo "$method $path answered $code: $(head -c 300 "$SOAK_WORK/check.json")" >&2; exit 1; }
done < <(cat "$REQ" "$TRACK1")

# Replaces the calling shell with wrk: call it in the background or in a subshell.
run_wrk() {  # $1: connections, $2: requests file, $3: seconds, $4: output, [$5: threads]
  SOAK_REQUESTS=$2 SOAK_TOKEN=$TOKEN SOAK_DELAY_MS=$SOAK_DELAY_MS \
    exec nice wrk -t"${5:-4}" -c"$1" -d"$3s" --timeout 10s -s "$SOAK_ROOT/bench/soak/mixed.lua" "$API" >"$4" 2>&1
}
pool_connections() { "${PSQL[@]}" -At -c "SELECT count(*) FROM pg_stat_activity WHERE datname = 'explorer' AND pid <> pg_backend_pid()"; }

soak_log "warm-up: 10 s at $KEEPALIVE connections"
run_wrk $((KEEPALIVE - 4)) "$REQ" 10 "$OUT/warmup.txt" & WARM=$!
(run_wrk 4 "$TRACK1" 10 "$OUT/warmup-track1.txt" 1)
wait "$WARM"
sleep 2
read -r IDLE_RSS IDLE_FDS IDLE_THREADS < <(proc_snapshot "$SERVER_PID")
IDLE_POOL=$(pool_connections)
soak_log "idle after warm-up: rss ${IDLE_RSS} kB, fds $IDLE_FDS, threads $IDLE_THREADS, pool connections $IDLE_POOL"

soak_log "soak: ${DURATION} s, $((KEEPALIVE - 4)) + 4 keep-alive connections, $CHURN_RATE connections/s churn"
sample_process "$SERVER_PID" "$SAMPLE_EVERY" "$OUT/samples.txt" & SAMPLER=$!
SOAK_PIDS+=("$SAMPLER")
run_wrk $((KEEPALIVE - 4)) "$REQ" "$DURATION" "$OUT/wrk-mixed.txt" & W1=$!
run_wrk 4 "$TRACK1" "$DURATION" "$OUT/wrk-track1.txt" 1 & W2=$!
nice /usr/bin/python3 "$SOAK_ROOT/bench/soak/churn.py" "$API_PORT" "$CHURN_RATE" "$DURATION" "$CHURN" "$TOKEN" \
  >"$OUT/churn.txt" 2>&1 & W3=$!
wait "$W1" "$W2" "$W3"

# After the load: no client connection left, descriptors and threads back to the idle
# level. The node client keeps up to 16 idle handles (3 descriptors each: a socket pair and
# a connection to the node), so its share may stay above the idle level by that much.
client_connections() { ss -Htan state established "( sport = :$API_PORT )" | wc -l; }
for _ in $(seq 30); do
  read -r END_RSS END_FDS END_THREADS < <(proc_snapshot "$SERVER_PID")
  [ "$END_FDS" -le "$IDLE_FDS" ] && [ "$END_THREADS" -le "$IDLE_THREADS" ] && break
  sleep 1
done
END_CLIENTS=$(client_connections)
END_POOL=$(pool_connections)
# What the descriptors are, for a run that does not come back to the idle level.
ls -l "/proc/$SERVER_PID/fd" >"$OUT/fds-after.txt" 2>&1
ss -tanp 2>/dev/null | grep "pid=$SERVER_PID," >>"$OUT/fds-after.txt"
kill "$SAMPLER" 2>/dev/null
ALIVE=yes; kill -0 "$SERVER_PID" 2>/dev/null || ALIVE=NO
HEALTH=$(curl -s -o /dev/null -w '%{http_code}' "$API/health")
server_log_extract "$OUT/api.log"

/usr/bin/python3 - "$OUT" "$IDLE_RSS" "$IDLE_FDS" "$IDLE_THREADS" "$IDLE_POOL" "$END_RSS" "$END_FDS" \
  "$END_THREADS" "$END_POOL" "$ALIVE" "$HEALTH" "$DURATION" "$CHURN_RATE" "$KEEPALIVE" "$END_CLIENTS" <<'PY' | tee "$OUT/results.md"
import re, sys
out = sys.argv[1]
idle_rss, idle_fds, idle_thr, idle_pool, end_rss, end_fds, end_thr, end_pool = map(int, sys.argv[2:10])
alive, health, duration, churn_rate, keepalive = sys.argv[10], sys.argv[11], int(sys.argv[12]), sys.argv[13], sys.argv[14]
end_clients = int(sys.argv[15])

def wrk_figures(name):
    text = open(f"{out}/{name}").read()
    counts = {int(k): int(v) for k, v in re.findall(r" (\d+)=(\d+)", text.split("status counts:")[1].split("\n")[0])}
    errors = dict((k, int(v)) for k, v in re.findall(r"(connect|read|write|timeout)=(\d+)", text))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    lat = re.search(r"latency ms: (.*)", text).group(1)
    samples = re.findall(r"non-2xx sample: (.*)", text)
    return counts, errors, rate, lat, samples

rows, fails = [], []
for label, name in (("mixed, keep-alive", "wrk-mixed.txt"), ("track-1, keep-alive", "wrk-track1.txt")):
    counts, errors, rate, lat, samples = wrk_figures(name)
    total = sum(counts.values())
    fivexx = sum(v for k, v in counts.items() if k >= 500)
    other = {k: v for k, v in counts.items() if k != 200}
    rows.append(f"| {label} | {total} | {rate:.0f} | {other or 'none'} | {fivexx} | {sum(errors.values())} ({errors}) | {lat} |")
    if fivexx: fails.append(f"{label}: {fivexx} answers 5xx: {samples[:3]}")
    if sum(errors.values()): fails.append(f"{label}: socket errors {errors}")
churn = open(f"{out}/churn.txt").read()
ccounts = {int(k): int(v) for k, v in re.findall(r" (\d+)=(\d+)", re.search(r"churn status counts:(.*)", churn).group(1))}
cfail = re.search(r"churn failures: (.*)", churn).group(1)
crate = re.search(r"\((\d+)/s\)", churn).group(1)
c5 = sum(v for k, v in ccounts.items() if k >= 500)
rows.append(f"| churn, Connection: close | {sum(ccounts.values())} | {crate} connections/s | "
            f"{ {k: v for k, v in ccounts.items() if k != 200} or 'none'} | {c5} | {cfail} | {re.search(r'slowest connection: (.*)', churn).group(1)} max |")
if c5: fails.append(f"churn: {c5} answers 5xx")
if cfail != "none": fails.append(f"churn: connection failures {cfail}")

samples = [tuple(map(int, l.split())) for l in open(f"{out}/samples.txt").read().split("\n")[1:] if l.strip()]
warm = [s for s in samples if s[0] >= min(60, duration // 5)]
first, last = warm[0], warm[-1]
peak_rss = max(s[1] for s in samples); peak_fds = max(s[2] for s in samples); peak_thr = max(s[3] for s in samples)
growth = last[1] - first[1]
# Least-squares slope of RSS over the warm part, kB per minute.
n = len(warm); mt = sum(s[0] for s in warm) / n; mr = sum(s[1] for s in warm) / n
den = sum((s[0] - mt) ** 2 for s in warm) or 1
slope = sum((s[0] - mt) * (s[1] - mr) for s in warm) / den * 60
if growth > max(0.05 * first[1], 8192): fails.append(f"resident memory grew {growth} kB after warm-up")
if end_clients: fails.append(f"{end_clients} client connections still open after the run")
if end_fds > idle_fds + 3 * 16: fails.append(f"descriptors {end_fds} after the run, {idle_fds} idle")
if end_thr > idle_thr: fails.append(f"threads {end_thr} after the run, {idle_thr} idle")
if alive != "yes" or health != "200": fails.append(f"server alive={alive}, health {health}")

print(f"## Soak: {duration} s, {keepalive} keep-alive connections + {churn_rate} connections/s opened and closed\n")
print("| load | answers | rate (req/s) | non-200 | 5xx | connection errors | latency |")
print("|---|---|---|---|---|---|---|")
print("\n".join(rows))
print()
print(f"- resident memory: idle after warm-up {idle_rss} kB; at {first[0]} s {first[1]} kB, at {last[0]} s {last[1]} kB "
      f"(growth {growth:+d} kB, {100.0 * growth / first[1]:+.1f} %, trend {slope:+.0f} kB/min); peak {peak_rss} kB")
print(f"- open descriptors: idle {idle_fds} (pool connections {idle_pool}), peak {peak_fds}, after the run {end_fds} "
      f"(pool connections {end_pool}, client connections {end_clients}; the node client's handle cache may add up to 48)")
print(f"- threads: idle {idle_thr}, peak {peak_thr}, after the run {end_thr}")
print(f"- server alive after the run: {alive}, health {health}")
print(f"- verdict: {'PASS' if not fails else 'FAIL: ' + '; '.join(fails)}")
PY
