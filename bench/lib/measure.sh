# Sourced by the load tests after common.sh: measured runs and the results table.
#
# Every run appends one line to $BENCH_OUT/runs.tsv (series, req/s, p50 ms, p99 ms, socket
# errors, non-2xx replies, note); bench_row names a table row by its two series, and
# bench_report prints the table (medians, ratio of medians, every run) and writes it to
# $BENCH_OUT/results.md.
#
#   bench_wrk SERIES [wrk args...]       # -t WRK_THREADS -c CONNECTIONS -d DURATION --latency added
#   bench_pgbench SERIES [pgbench args]  # -M prepared -c PG_CLIENTS -j WRK_THREADS -T DURATION added
#   bench_row ENDPOINT API_SERIES YARDSTICK YARD_SERIES [TARGET]
#   bench_report HEADER_LINE...
#
# SAMPLE_PID=<pid> before bench_wrk samples that process's threads and resident memory during
# the run (the highest values go to the note). TARGET: "min=0.8" (API at least 0.8x the
# yardstick), "p99=2" (API p99 at most twice the yardstick's), "non2xx" (non-2xx replies are
# the point of the row, not a fault); space-separated.

WRK_THREADS=${WRK_THREADS:-4}
CONNECTIONS=${CONNECTIONS:-64}
WRK_TIMEOUT=${WRK_TIMEOUT:-2s}
PG_CLIENTS=${PG_CLIENTS:-64}
# Share of pgbench's transactions written to its log, from which p50 and p99 are taken.
PG_LOG_SAMPLING=${PG_LOG_SAMPLING:-0.1}

bench_begin() {  # OUT_DIR
  BENCH_OUT=$1
  mkdir -p "$BENCH_OUT"
  : >"$BENCH_OUT/runs.tsv"
  : >"$BENCH_OUT/rows.tsv"
  : >"$BENCH_OUT/raw.log"
}

bench_record() {  # series rate p50 p99 errors non2xx note
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$BENCH_OUT/runs.tsv"
  printf '   %-28s %10.0f req/s  p50 %7.2f ms  p99 %8.2f ms  errors %s  non-2xx %s  %s\n' "$@"
}

# Highest thread count and resident memory of a process, rewritten every 0.2 s to a file.
bench_sample_process() {  # pid file
  local threads=0 rss=0 t r
  while read -r t r < <(awk '/^Threads:/ {t=$2} /^VmRSS:/ {r=$2} END {print t+0, r+0}' "/proc/$1/status" 2>/dev/null); do
    [ "$t" -gt "$threads" ] && threads=$t
    [ "$r" -gt "$rss" ] && rss=$r
    echo "threads max $threads, RSS max $((rss / 1024)) MiB" >"$2"
    sleep 0.2
  done
}

bench_wrk() {
  local series=$1; shift
  local sampler="" note="" out
  if [ -n "${SAMPLE_PID:-}" ]; then
    : >"$BENCH_OUT/sample"
    bench_sample_process "$SAMPLE_PID" "$BENCH_OUT/sample" &
    sampler=$!
  fi
  out=$(wrk --latency -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --timeout "$WRK_TIMEOUT" "$@" 2>&1) || true
  if [ -n "$sampler" ]; then
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    note=$(cat "$BENCH_OUT/sample")
  fi
  printf '== %s: wrk -c%s %s\n%s\n' "$series" "$CONNECTIONS" "$*" "$out" >>"$BENCH_OUT/raw.log"
  local figures
  figures=$(awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /m$/) return v * 60000
      if (v ~ /s$/) return v * 1000
      if (v ~ /h$/) return v * 3600000
      return v + 0
    }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /^ *Socket errors:/ { gsub(/,/, ""); errors = $4 + $6 + $8 + $10 }
    /^ *Non-2xx or 3xx responses:/ { non2xx = $5 }
    /^Requests\/sec:/ { rate = $2 }
    END {
      if (rate == "") errors++  # wrk itself failed
      printf "%.1f\t%.3f\t%.3f\t%d\t%d", rate, p50, p99, errors, non2xx
    }' <<<"$out")
  [[ "$out" == *"Requests/sec"* ]] || { echo "wrk failed for $series:" >&2; echo "$out" >&2; }
  local -a f
  IFS=$'\t' read -r -a f <<<"$figures"
  bench_record "$series" "${f[@]}" "$note"
}

# pgbench's log lines are "client transaction latency_us script epoch us"; p50 and p99 come
# from a sample of them (PG_LOG_SAMPLING), so writing the log costs pgbench little ("nan"
# when the sample is empty).
bench_pgbench() {
  local series=$1; shift
  local prefix=$BENCH_OUT/pgbench-log out
  rm -f "$prefix".*
  out=$(PGPASSWORD= pgbench -h 127.0.0.1 -p "$PGPORT" -U explorer -n -M prepared -c "$PG_CLIENTS" \
    -j "$WRK_THREADS" -T "$DURATION" --log --log-prefix="$prefix" --sampling-rate="$PG_LOG_SAMPLING" \
    "$@" explorer 2>&1) || true
  printf '== %s: pgbench %s\n%s\n' "$series" "$*" "$out" >>"$BENCH_OUT/raw.log"
  local rate failed latencies
  rate=$(awk '/^tps = / {print $3; exit}' <<<"$out")
  failed=$(awk -F'[: ]+' '/^number of failed transactions/ {print $5; exit}' <<<"$out")
  if [ -z "$rate" ]; then
    echo "pgbench failed for $series:" >&2; echo "$out" >&2
    rate=0 failed=$(( ${failed:-0} + 1 ))
  fi
  latencies=$(cat "$prefix".* 2>/dev/null | awk '{print $3}' | sort -n | awk '
    { v[NR] = $1; zeros += $1 == 0 }
    END {
      if (NR == 0) { print "nan\tnan\t"; exit }
      i50 = int(NR * 0.50); if (i50 < 1) i50 = 1
      i99 = int(NR * 0.99); if (i99 < 1) i99 = 1
      # pgbench logs 0 when it reuses a stale clock reading (see bench/core/ping.sql).
      note = zeros > NR / 100 ? sprintf("%.0f %% of logged latencies are 0: p50/p99 unreliable", 100 * zeros / NR) : ""
      printf "%.3f\t%.3f\t%s", v[i50] / 1000, v[i99] / 1000, note
    }')
  rm -f "$prefix".*
  local p50 p99 note
  IFS=$'\t' read -r p50 p99 note <<<"$latencies"
  bench_record "$series" "$rate" "$p50" "$p99" "${failed:-0}" 0 "$note"
}

bench_row() {  # endpoint api-series yardstick yard-series [target]
  printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "${5:-}" >>"$BENCH_OUT/rows.tsv"
}

bench_report() {  # header lines...
  {
    printf '%s\n' "$@"
    echo
    python3 bench/lib/results.py "$BENCH_OUT/runs.tsv" "$BENCH_OUT/rows.tsv"
  } | tee "$BENCH_OUT/results.md"
}
