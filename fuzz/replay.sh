#!/usr/bin/env bash
# Regression replay: builds the fuzz targets with clang (CC/CXX, default clang-14) into the folder given,
# then runs each target once over every file of its committed seed corpus (fuzz/corpus/<target>/).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?usage: replay.sh <build folder>}"
export CC="${CC:-clang-14}" CXX="${CXX:-clang++-14}"
cmake -S "$here" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j"${FUZZ_JOBS:-2}"
status=0
for corpus in "$here"/corpus/*/; do
  name="$(basename "$corpus")"
  bin="$build/fuzz_$name"
  if [ ! -x "$bin" ]; then echo "replay: no target for corpus $name"; status=1; continue; fi
  if "$bin" -close_fd_mask=1 "$corpus"* >"$build/replay_$name.log" 2>&1; then
    echo "replay: $name: $(ls "$corpus" | wc -l) inputs passed"
  else
    echo "replay: $name: FAILED"; cat "$build/replay_$name.log"; status=1
  fi
done
exit $status
