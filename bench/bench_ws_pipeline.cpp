// The whole alert pipeline over WebSocket: the local server sends 200,000 alerts as fast as the client
// reads, through the WebSocket consumer, the supervisor and the alert store (max_alerts 1000, every tier
// admitted, audio off) into an Emitter that counts "new-alert" events; timed from the first event to the
// 200,000th. Beside it, a plain Python client (bench/peer/ws_peer.py) does the same job against its own
// fresh server: decode each message, keep the last 1000 alerts.
//
// The two sides run in alternating pairs (--pairs=N, default 5), one iteration each (manual time); a summary
// with the medians and the pairs' ratio follows the table.

#include <cstdio>

#include <benchmark/benchmark.h>

#include "pipeline_support.hpp"

int main(int argc, char** argv) {
  using namespace quorvane::bench;
  const PipelineOptions options = take_pipeline_options(argc, argv);
  Series pipeline_runs;
  Series peer_runs;
  const std::uint64_t count = options.alerts;
  register_alternating_pairs(
      options.pairs, "BM_WsPipeline", pipeline_runs,
      [count] { return run_pipeline(Transport::WebSocket, count, std::nullopt); }, "BM_PythonPeer", peer_runs,
      [count] { return run_python_peer(count); });
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nWhole pipeline over WebSocket, %llu alerts, medians of %zu and %zu runs (load average %.2f)\n",
              static_cast<unsigned long long>(count), pipeline_runs.runs.size(), peer_runs.runs.size(),
              load_average());
  print_summary_line("pipeline", pipeline_runs);
  print_summary_line("python peer", peer_runs);
  print_ratio_line(pipeline_runs, peer_runs, "the peer");
  return 0;
}
