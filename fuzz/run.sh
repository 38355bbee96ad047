#!/usr/bin/env bash
# Runs every fuzz target for N executions (default 10 million) from its seed corpus, one target after the
# other in one process on one core, and prints per target the executions done, executions per second and
# the findings (crash, leak or timeout files written to the findings folder).
# Usage: fuzz/run.sh [N] [target...]   (build folder: FUZZ_BUILD, default build/fuzz-run; FUZZ_SECONDS caps
# each target's run time, the executions done are printed either way; FUZZ_MAX_LEN the largest input, default
# 65536: the rate falls with the inputs' length, and the row decoders' code is all reached well below 8 KiB;
# run it under nice on a shared machine)
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
runs="${1:-10000000}"; shift || true
build="${FUZZ_BUILD:-$here/../build/fuzz-run}"
export CC="${CC:-clang-14}" CXX="${CXX:-clang++-14}"
cmake -S "$here" -B "$build" -G Ninja >/dev/null && cmake --build "$build" -j"${FUZZ_JOBS:-2}" >/dev/null || exit 1
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for c in "$here"/corpus/*/; do targets+=("$(basename "$c")"); done
fi
printf '%-20s %12s %8s %9s %s\n' target executions exec/s findings seconds
for t in "${targets[@]}"; do
  work="$build/run/$t"; findings="$build/findings/$t"
  rm -rf "$work"; mkdir -p "$work" "$findings"
  cp "$here/corpus/$t"/* "$work/"
  start=$(date +%s)
  "$build/fuzz_$t" -runs="$runs" -close_fd_mask=1 -max_len="${FUZZ_MAX_LEN:-65536}" -timeout=10 -rss_limit_mb=2048 \
      -max_total_time="${FUZZ_SECONDS:-0}" -print_final_stats=1 -artifact_prefix="$findings/" "$work" >"$build/run/$t.log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/run/$t.log" | tail -1)
  found=$(find "$findings" -type f | wc -l)
  secs=$(( $(date +%s) - start ))
  printf '%-20s %12s %8s %9s %s\n' "$t" "${execs:-?}" "$(( ${execs:-0} / (secs > 0 ? secs : 1) ))" "$found" "$secs"
  if [ "$rc" -ne 0 ] && [ "$found" -eq 0 ]; then echo "  $t ended with status $rc: see $build/run/$t.log"; fi
done
