#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a set time.
#
#   fuzz/run.sh [seconds per target, default 60] [target ...]   (default: every fuzz/*_fuzz.cpp)
#
# Targets are named by file without "_fuzz.cpp" (json_read, duration, ...). Each run starts
# from its seed corpus in fuzz/corpus/<target>/ and keeps what it learns in
# $BUILD_DIR/corpus/<target>/; inputs that break a property land in $BUILD_DIR/findings/<target>/.
# Environment: BUILD_DIR (default build-fuzz), JOBS (build jobs, default 3).
# Exit status 1 when any target produced a finding.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
[ $# -gt 0 ] && shift
build="${BUILD_DIR:-build-fuzz}"
jobs="${JOBS:-3}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do
    t="$(basename "$f" .cpp)"
    targets+=("${t%_fuzz}")
  done
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -DEXPLORER_FUZZ=ON -DEXPLORER_WERROR=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake -S . -B "$build" >/dev/null
names=()
for t in "${targets[@]}"; do names+=("${t}_fuzz"); done
nice cmake --build "$build" -j"$jobs" --target "${names[@]}" >/dev/null

printf '%-14s %8s %14s %10s %8s %9s\n' target seconds executions "exec/s" corpus findings
failed=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  findings="$build/findings/$t"
  log="$build/logs/$t.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  before=$(find "$findings" -type f | wc -l)
  start=$(date +%s)
  # -fork would survive findings; one process stops at the first, which is what we want.
  nice "$build/${t}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$findings/" "$corpus" "${seeds[@]}" \
    >"$log" 2>&1 || true
  elapsed=$(( $(date +%s) - start ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  runs="${runs:-0}"
  rate=$(( elapsed > 0 ? runs / elapsed : runs ))
  size=$(find "$corpus" -type f | wc -l)
  found=$(( $(find "$findings" -type f | wc -l) - before ))
  printf '%-14s %8s %14s %10s %8s %9s\n' "$t" "$elapsed" "$runs" "$rate" "$size" "$found"
  if [ "$found" -gt 0 ]; then
    failed=1
    grep -E "property broken|ERROR|runtime error|SUMMARY" "$log" | head -5 | sed 's/^/    /'
    echo "    log: $log"
  fi
done
exit $failed
