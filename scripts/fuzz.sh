#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan + UBSan) and runs
# each for the given number of seconds (default 60), all at once, each from a
# scratch copy of its seed corpus under build/fuzz/run, so the committed seeds
# stay as they are. Prints each target's executions and coverage; exits
# non-zero when any target found a crash, leak, hang or sanitizer report
# (the input is kept in build/fuzz/run/<target>/).
#
#   scripts/fuzz.sh              # every target, 60 s each
#   scripts/fuzz.sh 600 text     # one target, 10 minutes
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
all=(frame_reader text page_target discovery)
targets=("${@:-${all[@]}}")

bash scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

run=build/fuzz/run
pids=()
for t in "${targets[@]}"; do
  rm -rf "$run/$t"
  mkdir -p "$run/$t/corpus"
  cp -r "fuzz/corpus/$t/." "$run/$t/corpus/"
  # -timeout: a single input taking 10 s counts as a hang, which a peer must
  # never cause. Leak detection is on by default under ASan.
  build/fuzz/fuzz/"fuzz_$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$run/$t/" "$run/$t/corpus" >"$run/$t/log" 2>&1 &
  pids+=($!)
done

failed=0
printf '%-14s %12s %8s %8s  %s\n' target executions cov ft result
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  if wait "${pids[$i]}"; then result=ok; else result="FAILED (see $run/$t/log)"; failed=1; fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/$t/log" | tail -n 1)
  # The last status line carries the final coverage, whether the run ended or stopped early.
  status=$(grep -E '^#[0-9]+' "$run/$t/log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status")
  printf '%-14s %12s %8s %8s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
if [ "$failed" -ne 0 ]; then
  for t in "${targets[@]}"; do
    ls "$run/$t"/crash-* "$run/$t"/leak-* "$run/$t"/timeout-* "$run/$t"/oom-* 2>/dev/null || true
  done
fi
exit "$failed"
