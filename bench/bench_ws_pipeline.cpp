// The whole alert pipeline over WebSocket: the local server sends 200,000 alerts as fast as the client
// reads, through the WebSocket consumer, the supervisor and the alert store (max_alerts 1000, every tier
// admitted, audio off) into an Emitter that counts "new-alert" events; timed from the first event to the
// 200,000th. Beside it, a plain Python client (bench/peer/ws_peer.py) does the same job against its own
// fresh server: decode each message, keep the last 1000 alerts.
//
// One iteration per repetition (manual time); a summary with medians and the ratio follows the table.

#include <cstdio>

#include <benchmark/benchmark.h>

#include "pipeline_support.hpp"

namespace {

using namespace quorvane::bench;

std::uint64_t alert_count = kPipelineAlerts;

Series pipeline_runs;
Series peer_runs;

void BM_WsPipeline(benchmark::State& state) {
  run_benchmark(state, pipeline_runs,
                [] { return run_pipeline(Transport::WebSocket, alert_count, std::nullopt); });
}
BENCHMARK(BM_WsPipeline)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PythonPeer(benchmark::State& state) {
  run_benchmark(state, peer_runs, [] { return run_python_peer(alert_count); });
}
BENCHMARK(BM_PythonPeer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  alert_count = take_alert_count(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double ours = pipeline_runs.median_rate();
  const double peer = peer_runs.median_rate();
  std::printf("\nWhole pipeline over WebSocket, %llu alerts, medians of %zu and %zu runs (load average %.2f)\n",
              static_cast<unsigned long long>(alert_count), pipeline_runs.runs.size(), peer_runs.runs.size(),
              load_average());
  print_summary_line("pipeline", pipeline_runs);
  print_summary_line("python peer", peer_runs);
  if (ours > 0 && peer > 0) std::printf("  ratio:       %10.2f x the peer\n", ours / peer);
  return 0;
}
