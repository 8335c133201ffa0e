#!/usr/bin/env bash
# The nonce flood: the highest rate at which anonymous clients get sign-in nonces stored
# (POST /api/v1/auth/nonce from wrk at 64 connections, a distinct random address per
# request), and the rate at which the server's own nonce sweeper deletes a backlog of
# expired rows while that flood goes on. The sweeper must delete faster than the flood
# inserts, or the table outgrows it.
#
#   bench/nonce_flood.sh                       # 3 runs; a backlog of 1,000,000 rows; 15 s of flood
#   RUNS=5 DURATION=20 BACKLOG=2000000 bench/nonce_flood.sh
#   API_BIN=/path/explorer-api bench/nonce_flood.sh   # that binary instead of a Release build
#   WRK_THREADS=4 CONNECTIONS=64 DB_MAX_CONNECTIONS=25 bench/nonce_flood.sh
#
# One run: a fresh server; an empty table that gets BACKLOG rows whose expiry lies 11
# minutes and more back (past the five minutes an expired nonce is kept). (1) The flood
# alone for DURATION seconds: insert rate = rows stored / wrk's seconds. (2) The flood
# starts again before the sweeper's first pass, one minute after the server started, and
# goes on until the backlog is gone: its rate is the insert rate during the sweep, and the
# delete rate = BACKLOG / (the first sample with no expired row left - the first sample
# that sees the sweeper's delete statement), sampled every 0.1 s. The verdict compares the
# delete rate with the higher of the two insert rates. The table goes to standard output and to
# RESULTS/results.md (default bench/results/nonce_flood); wrk outputs to RESULTS/raw.log,
# the samples to RESULTS/samples-RUN.txt, the server's lines other than its request log
# lines for stored nonces to RESULTS/api-RUN.lines.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
source bench/lib/common.sh

BACKLOG=${BACKLOG:-1000000}
WRK_THREADS=${WRK_THREADS:-4}
CONNECTIONS=${CONNECTIONS:-64}
DB_MAX_CONNECTIONS=${DB_MAX_CONNECTIONS:-25}
RESULTS=${RESULTS:-$ROOT/bench/results/nonce_flood}
# The sweeper's first pass comes this long after the server starts (NonceSweeper::kInterval).
SWEEP_AFTER=60
# The second flood starts this long before that pass, so that it runs at full speed by then.
FLOOD_LEAD=8
PG_DIR=$RESULTS/pg

mkdir -p "$RESULTS"
: >"$RESULTS/raw.log"
: >"$RESULTS/runs.tsv"
PGPORT=$(free_port)
trap 'bench_stop_all; pg_cluster_stop "$PG_DIR"' EXIT
trap 'exit 130' INT TERM

bench_server_binary
bench_raise_fd_limit

echo "== database"
pg_dir_usable "$PG_DIR" || { echo "PostgreSQL cannot write to $PG_DIR" >&2; exit 1; }
pg_cluster_init "$PG_DIR" "$PGPORT"
echo "shared_buffers = 1GB" >>"$PG_DIR/data/postgresql.conf"
pg_cluster_start "$PG_DIR"
pg_cluster_create_db "$PG_DIR" "$PGPORT" explorer bench-password
PSQL=("$PGBIN/psql" -h "$PG_DIR" -p "$PGPORT" -U explorer -d explorer -X -q -At -v ON_ERROR_STOP=1)

# A nonce request per call, each for an address no other request of the run uses: the
# thread's number, random digits and a counter.
LUA=$RESULTS/nonce.lua
cat >"$LUA" <<'LUA'
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end
function init(args)
  math.randomseed(os.time() + tid * 7919)
  prefix = string.format("%08x%08x%08x", tid, math.random(0, 0x7fffffff), math.random(0, 0x7fffffff))
  counter = 0
end
function request()
  counter = counter + 1
  local body = string.format('{"address":"0x%s%08x%08x"}', prefix, math.random(0, 0x7fffffff), counter)
  return wrk.format("POST", "/api/v1/auth/nonce", { ["Content-Type"] = "application/json" }, body)
end
LUA

# Sets WRK_RATE (req/s), WRK_REQUESTS, WRK_SECONDS and WRK_BAD (socket errors + non-2xx)
# from a wrk output file, and appends the output to the raw log.
read_wrk() {
  local title=$1 file=$2
  printf '== %s\n%s\n' "$title" "$(cat "$file")" >>"$RESULTS/raw.log"
  read -r WRK_RATE WRK_REQUESTS WRK_SECONDS WRK_BAD < <(awk '
    / requests in / { n = $1; s = $4; sub(/,$/, "", s); if (s ~ /ms$/) s = s / 1000; else if (s ~ /m$/) s = s * 60; else s = s + 0 }
    /^ *Socket errors:/ { gsub(/,/, ""); bad += $4 + $6 + $8 + $10 }
    /^ *Non-2xx or 3xx responses:/ { bad += $5 }
    /^Requests\/sec:/ { rate = $2 }
    END { printf "%.0f %d %.2f %d\n", rate, n, s, bad }' "$file")
  [ "$WRK_REQUESTS" -gt 0 ] || { echo "wrk failed ($title):" >&2; cat "$file" >&2; return 1; }
}

# wrk itself (exec), so that SIGINT reaches it: it then stops and writes its figures.
flood() {  # seconds output
  exec wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"$1s" --timeout 10s -s "$LUA" "http://127.0.0.1:$API_PORT" >"$2" 2>&1
}

SAMPLE_SQL="SELECT extract(epoch FROM clock_timestamp()),
  EXISTS (SELECT 1 FROM wallet_nonces WHERE expires_at < now() - interval '5 minutes'),
  EXISTS (SELECT 1 FROM pg_stat_activity WHERE query LIKE 'DELETE FROM wallet_nonces%')"

echo "== $RUNS runs: a backlog of $BACKLOG expired rows, $DURATION s of flood alone (wrk -t$WRK_THREADS -c$CONNECTIONS), then flood and sweep"
for run in $(seq "$RUNS"); do
  "${PSQL[@]}" -c "TRUNCATE wallet_nonces" -c "VACUUM ANALYZE wallet_nonces"
  bench_start_api "$RESULTS/api-$run.log" CHAIN_ID=138 JWT_SECRET=bench-secret DB_HOST=127.0.0.1 \
    DB_PORT="$PGPORT" DB_USER=explorer DB_PASSWORD=bench-password DB_NAME=explorer \
    DB_MAX_CONNECTIONS="$DB_MAX_CONNECTIONS"
  started=$(date +%s.%N)

  # The backlog, before the first flood: the flood alone then meets a table of the size a
  # sustained flood keeps, not an empty one whose few index pages every insert fights over.
  # Expired rows in the order they would have been stored, the oldest first.
  "${PSQL[@]}" -c "INSERT INTO wallet_nonces (address, nonce, expires_at, created_at)
    SELECT '0x' || substr(md5(g::text || 'a'), 1, 20) || substr(md5(g::text || 'b'), 1, 20),
           md5(g::text || 'c') || md5(g::text || 'd'),
           now() - interval '11 minutes' - ($BACKLOG - g) * interval '100 microseconds',
           now() - interval '16 minutes'
    FROM generate_series(1, $BACKLOG) g" -c "ANALYZE wallet_nonces"
  backlog=$("${PSQL[@]}" -c "SELECT count(*) FROM wallet_nonces WHERE expires_at < now() - interval '5 minutes'")
  echo "   run $run: $backlog expired rows stored; flood alone"
  # (1) The flood alone (the sweeper's first pass is still to come).
  (flood "$DURATION" "$RESULTS/wrk-$run-alone.txt")
  read_wrk "run $run: flood alone" "$RESULTS/wrk-$run-alone.txt"
  stored=$(( $("${PSQL[@]}" -c "SELECT count(*) FROM wallet_nonces") - backlog ))
  insert_rate=$(awk -v r="$stored" -v s="$WRK_SECONDS" 'BEGIN { printf "%.0f", r / s }')
  alone_bad=$WRK_BAD

  lead=$(awk -v t0="$started" -v now="$(date +%s.%N)" -v at=$((SWEEP_AFTER - FLOOD_LEAD)) 'BEGIN { printf "%.2f", t0 + at - now }')
  if awk -v l="$lead" 'BEGIN { exit !(l < 0) }'; then
    echo "the backlog and the first flood took until the sweeper's first pass: lower BACKLOG or DURATION" >&2
    exit 1
  fi
  echo "   run $run: flood and sweep; the sweep starts in $(awk -v l="$lead" -v f=$FLOOD_LEAD 'BEGIN { printf "%.0f", l + f }') s"
  sleep "$lead"
  flood 600 "$RESULTS/wrk-$run-sweep.txt" &
  WRK_PID=$!
  # One session samples (a new psql per sample would take long on a busy machine).
  samples=$RESULTS/samples-$run.txt
  : >"$samples"
  coproc SAMPLER { "${PSQL[@]}" -F' '; }
  until_end=$((SWEEP_AFTER + 300))
  while awk -v t0="$started" -v now="$(date +%s.%N)" -v lim="$until_end" 'BEGIN { exit !(now - t0 < lim) }'; do
    echo "$SAMPLE_SQL;" >&"${SAMPLER[1]}"
    read -r -t 30 line <&"${SAMPLER[0]}" || { echo "the sampler did not answer" >&2; exit 1; }
    echo "$line" >>"$samples"
    [[ "$line" == *" f "* ]] && break  # no expired row left
    sleep 0.1
  done
  kill "$SAMPLER_PID" 2>/dev/null || true
  wait "$SAMPLER_PID" 2>/dev/null || true
  kill -INT "$WRK_PID" 2>/dev/null || true
  wait "$WRK_PID" 2>/dev/null || true
  read_wrk "run $run: flood during the sweep" "$RESULTS/wrk-$run-sweep.txt"
  sweep_flood=$WRK_RATE
  sweep_bad=$WRK_BAD
  bench_stop "$API_PID"
  # The server's own lines (a sweeper failure would show here), without the request log's
  # line per stored nonce.
  grep -v ' POST /api/v1/auth/nonce 200 ' "$RESULTS/api-$run.log" >"$RESULTS/api-$run.lines" || true
  rm -f "$RESULTS/api-$run.log"

  read -r pass_seconds delete_rate < <(awk -v rows="$backlog" '
    $3 == "t" && start == "" { start = $1 }
    $2 == "f" && start != "" { end = $1; exit }
    END { if (end == "") print "nan", "nan"; else printf "%.2f %.0f\n", end - start, rows / (end - start) }' "$samples")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$run" "$insert_rate" "$alone_bad" "$sweep_flood" "$sweep_bad" \
    "$backlog" "$pass_seconds" "$delete_rate" >>"$RESULTS/runs.tsv"
  printf '   run %d: insert %s rows/s (errors %s) | during the sweep: flood %s req/s (errors %s), %s rows deleted in %s s = %s rows/s\n' \
    "$run" "$insert_rate" "$alone_bad" "$sweep_flood" "$sweep_bad" "$backlog" "$pass_seconds" "$delete_rate"
done

{
  echo "# Nonce flood: $(bench_machine_line)"
  echo
  echo "wrk -t$WRK_THREADS -c$CONNECTIONS, POST /api/v1/auth/nonce with a distinct address per request; DB_MAX_CONNECTIONS=$DB_MAX_CONNECTIONS; backlog $BACKLOG expired rows; $RUNS runs."
  echo
  echo "| run | insert rate, flood alone (rows/s) | flood during the sweep (req/s) | sweep (s) | delete rate while behind (rows/s) | errors (alone / during) |"
  echo "|---|---|---|---|---|---|"
  awk -F'\t' '{ printf "| %s | %s | %s | %s | %s | %s / %s |\n", $1, $2, $4, $7, $8, $3, $5 }' "$RESULTS/runs.tsv"
  awk -F'\t' '
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { ins[NR] = $2; fl[NR] = $4; sec[NR] = $7; del[NR] = $8 }
    END {
      mi = median(ins, NR); md = median(del, NR)
      printf "| median | %.0f | %.0f | %.2f | %.0f | |\n\n", mi, median(fl, NR), median(sec, NR), md
      mf = median(fl, NR); if (mf > mi) mi = mf
      printf "Delete rate / highest insert rate (medians): %.1f: the sweeper %s.\n", md / mi, (md > mi ? "keeps pace" : "FALLS BEHIND")
    }' "$RESULTS/runs.tsv"
} | tee "$RESULTS/results.md"
