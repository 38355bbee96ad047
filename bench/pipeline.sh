#!/usr/bin/env bash
# Whole-pipeline benchmarks: 200,000 alerts from the local alert server through the back end, over
# WebSocket (beside a plain Python client doing the same job) and over QUIC. Each run gets a fresh server.
#
# Usage: bench/pipeline.sh [BUILD_DIR] [PAIRS]   (defaults: build, 3; one run of each side per pair)
# BUILD_DIR must be configured with Ninja, best with the RelWithDebInfo build type.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build"}
pairs=${2:-3}

if ! /usr/bin/python3 -c 'import websockets' 2>/dev/null; then
  echo "pipeline.sh: /usr/bin/python3 lacks the websockets module (Debian package python3-websockets;" \
       "scripts/install-deps.sh installs it)" >&2
  exit 1
fi

ninja -C "$build" bench_ws_pipeline bench_quic_pipeline alert-server >/dev/null

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
# The back end logs its connection lines at INFO on standard output; only the figures are shown. Its level
# text is coloured unless NO_COLOR is set, and a coloured " INFO " never matches the filter.
args=(--pairs="$pairs")
NO_COLOR=1 "$build/bench/bench_ws_pipeline" "${args[@]}" | grep -v ' INFO '
NO_COLOR=1 "$build/bench/bench_quic_pipeline" "${args[@]}" | grep -v ' INFO '
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
