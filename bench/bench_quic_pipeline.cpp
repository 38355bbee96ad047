// The whole alert pipeline over QUIC: the local server's QUIC listener sends 200,000 alerts, one
// unidirectional stream each, as fast as the client takes them, through the QUIC consumer, the supervisor
// and the alert store (max_alerts 1000, every tier admitted, audio off) into an Emitter that counts
// "new-alert" events; timed from the first event to the 200,000th. The server's certificate comes from a
// throw-away test CA that the consumer trusts.
//
// Beside it, the same burst over WebSocket in the same process as the reference of the ratio, the two in
// alternating pairs (--pairs=N, default 5), one iteration each (manual time); a summary with the medians and
// the pairs' ratio follows the table.

#include <cstdio>
#include <random>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "pipeline_support.hpp"

int main(int argc, char** argv) {
  using namespace quorvane::bench;
  const PipelineOptions options = take_pipeline_options(argc, argv);
  const std::uint64_t alert_count = options.alerts;
  Series quic_runs;
  Series ws_runs;
  std::optional<TestCa> test_ca;
  register_alternating_pairs(
      options.pairs, "BM_QuicPipeline", quic_runs,
      [alert_count, &test_ca] { return run_pipeline(Transport::Quic, alert_count, test_ca); }, "BM_WsPipeline",
      ws_runs, [alert_count] { return run_pipeline(Transport::WebSocket, alert_count, std::nullopt); });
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
    print_ratio_line(quic_runs, ws_runs, "WebSocket");
  }
  return 0;
}
