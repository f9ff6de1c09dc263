#!/usr/bin/env bash
# Runs every fuzz target for a while, several at a time, each starting from
# its committed seed corpus when it has one (which is never modified: new
# inputs go to a work folder). Prints per target the executions and the coverage of libFuzzer's
# final report; exits non-zero when any target found a crash (its input is
# kept as <work>/<target>-crash-*).
#
#   tests/fuzz/run-fuzzers.sh <folder of the built targets> <seconds> [parallel] [work folder]
set -uo pipefail

bin=${1:?folder of the built fuzz targets}
seconds=${2:?seconds per target}
parallel=${3:-4}
here=$(cd "$(dirname "$0")" && pwd)
work=${4:-$(mktemp -d)}
mkdir -p "$work"
bin=$(cd "$bin" && pwd)
work=$(cd "$work" && pwd)

targets=()
for exe in "$bin"/*_fuzz; do
  [ -x "$exe" ] && targets+=("$(basename "$exe")")
done
# FUZZ_TARGETS="a b" runs only those.
if [ -n "${FUZZ_TARGETS:-}" ]; then read -r -a targets <<<"$FUZZ_TARGETS"; fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $bin"; exit 1; }

run_one() {
  local t=$1
  mkdir -p "$work/$t" "$work/$t-scratch"
  local seeds=()
  [ -d "$here/corpus/$t" ] && seeds=("$here/corpus/$t")
  # The targets write into the working directory; each gets its own.
  (cd "$work/$t-scratch" &&
    nice "$bin/$t" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$work/$t-" "$work/$t" "${seeds[@]}" >"$work/$t.log" 2>&1)
  echo $? >"$work/$t.rc"
}

running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
passed_count=0
failed_count=0
printf '%-28s %12s %8s  %s\n' target executions cov result
for t in "${targets[@]}"; do
  rc=$(cat "$work/$t.rc")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -1)
  cov=$(grep -Eo 'cov: [0-9]+' "$work/$t.log" | tail -1 | cut -d' ' -f2)
  result=ok
  if [ "$rc" != 0 ]; then
    result="FAILED (exit $rc, log $work/$t.log)"
    failed=1
    failed_count=$((failed_count + 1))
    grep -E 'ERROR|SUMMARY|runtime error' "$work/$t.log" | head -5
  else
    passed_count=$((passed_count + 1))
  fi
  printf '%-28s %12s %8s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "$result"
done
echo "fuzz: $passed_count passed, $failed_count failed"
exit $failed
