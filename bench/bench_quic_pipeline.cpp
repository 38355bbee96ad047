// The whole alert pipeline over QUIC: the local server's QUIC listener sends 200,000 alerts, one
// unidirectional stream each, as fast as the client takes them, through the QUIC consumer, the supervisor
// and the alert store (max_alerts 1000, every tier admitted, audio off) into an Emitter that counts
// "new-alert" events; timed from the first event to the 200,000th. The server's certificate comes from a
// throw-away test CA that the consumer trusts.
//
// Beside it, the same burst over WebSocket in the same process, its repetitions interleaved with QUIC's
// (--benchmark_enable_random_interleaving), as the reference of the ratio.
//
// One iteration per repetition (manual time); a summary with the medians follows the table.

#include <cstdio>
#include <random>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "pipeline_support.hpp"

namespace {

using namespace quorvane::bench;

std::uint64_t alert_count = kPipelineAlerts;

Series quic_runs;
Series ws_runs;
std::optional<TestCa> test_ca;

void BM_QuicPipeline(benchmark::State& state) {
  run_benchmark(state, quic_runs, [] { return run_pipeline(Transport::Quic, alert_count, test_ca); });
}
BENCHMARK(BM_QuicPipeline)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WsPipeline(benchmark::State& state) {
  run_benchmark(state, ws_runs, [] { return run_pipeline(Transport::WebSocket, alert_count, std::nullopt); });
}
BENCHMARK(BM_WsPipeline)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  alert_count = take_alert_count(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto ca_dir = std::filesystem::temp_directory_path() /
                      ("quorvane-bench-ca-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  test_ca = make_test_ca(ca_dir);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(ca_dir, ec);

  std::printf("\nWhole pipeline over QUIC, %llu alerts, median of %zu runs (load average %.2f)\n",
              static_cast<unsigned long long>(alert_count), quic_runs.runs.size(), load_average());
  print_summary_line("pipeline", quic_runs);
  if (!ws_runs.runs.empty()) {
    print_summary_line("websocket", ws_runs);
    const double ws = ws_runs.median_rate();
    if (ws > 0) std::printf("  ratio:       %10.2f x WebSocket\n", quic_runs.median_rate() / ws);
  }
  return 0;
}
