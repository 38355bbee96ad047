#pragma once
// Shared pieces of the whole-pipeline benchmarks: the local alert server as a child process, an Emitter
// that counts "new-alert" events, one run of the back end (consumer, supervisor, alert store, cache
// writer) against a fresh server, and the plain Python peer run against a fresh server.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "emitter.hpp"

namespace quorvane::bench {

// Alerts timed per run, and how many the local server is asked to send: 200,000 unless the command line
// says --alerts=N, for quick trials. Runs of the two sides compared: --pairs=N pairs (default 5), one run
// of each side per pair. Both are taken out of argv before the benchmark library reads it.
inline constexpr std::uint64_t kPipelineAlerts = 200'000;
struct PipelineOptions {
  std::uint64_t alerts = kPipelineAlerts;
  int pairs = 5;
};
PipelineOptions take_pipeline_options(int& argc, char** argv);
// The key the server requires; both the pipeline and the peer present it.
inline constexpr std::string_view kBenchApiKey = "bench-key-5f2c";

// What a process used: peak resident set size and processor time (user and system).
struct Usage {
  long peak_rss_kib = 0;
  double cpu_seconds = 0;
};

// The local alert server (ALERT_SERVER_BIN) on 127.0.0.1, ports chosen by the system.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& args);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int http_port() const { return http_port_; }
  int quic_port() const { return quic_port_; }
  // Stops the server (SIGTERM) and returns what it used over its life.
  Usage stop();

 private:
  pid_t pid_ = -1;
  int http_port_ = 0;
  int quic_port_ = 0;
  Usage usage_;
};

// Counts "new-alert" events and notes when the first and the target-th arrived. Thread-safe.
class CountingEmitter : public gui::Emitter {
 public:
  explicit CountingEmitter(std::uint64_t target) : target_(target) {}
  void emit(std::string_view event, std::string payload_json) override;
  // As the program's event pump, which writes the row's JSON text on the UI thread (into the batch for
  // the page): not part of the back end's work.
  void emit_alert_row(std::shared_ptr<const core::AlertRow> row) override;

  // Waits at most `limit` for the target-th event; true when it came.
  bool wait(std::chrono::milliseconds limit);
  std::uint64_t count() const { return count_.load(); }
  // From the first event to the target-th (valid once wait() returned true).
  double seconds() const;

 private:
  void count_alert();

  const std::uint64_t target_;
  std::atomic<std::uint64_t> count_{0};
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::chrono::steady_clock::time_point first_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

struct RunFigures {
  std::uint64_t alerts = 0;   // events (or peer messages) counted
  double seconds = 0;         // first to last
  double per_second = 0;      // (alerts - 1) / seconds
  // The client is the benchmark process (pipeline) or the peer process. Peak RSS during the run (the
  // benchmark process's high-water mark is set back to its current RSS as each run starts, so a run's peak
  // is what it needs on top of what earlier runs left resident); processor time per alert over the whole
  // run, set-up and connection included, which unlike the rate hardly depends on what else the machine is
  // doing.
  long client_rss_kib = 0;
  long server_rss_kib = 0;
  double client_cpu_us = 0;
  double server_cpu_us = 0;
};

// A throw-away CA and server certificate for 127.0.0.1 (tools/alert-server/make-test-ca.sh).
struct TestCa {
  std::filesystem::path dir;
  std::filesystem::path ca() const { return dir / "ca.pem"; }
  std::filesystem::path cert() const { return dir / "server.pem"; }
  std::filesystem::path key() const { return dir / "server.key"; }
};
TestCa make_test_ca(const std::filesystem::path& dir);

enum class Transport { WebSocket, Quic };

// Starts a fresh server that sends `count` alerts as fast as the client reads, runs the back end against
// it with max_alerts 1000, every tier admitted and audio off, and times the first to the count-th
// "new-alert". Throws std::runtime_error when the run fails or takes longer than `limit`.
RunFigures run_pipeline(Transport transport, std::uint64_t count, const std::optional<TestCa>& ca,
                        std::chrono::seconds limit = std::chrono::seconds(300));

// Starts a fresh WebSocket server and runs bench/peer/ws_peer.py (with /usr/bin/python3) against it.
RunFigures run_python_peer(std::uint64_t count, std::chrono::seconds limit = std::chrono::seconds(600));

// What this process has used so far.
Usage self_usage();

// The 1-minute load average, or a negative number when unknown.
double load_average();


// Figures of every repetition of one benchmark, for the summary printed after the run.
struct Series {
  std::vector<RunFigures> runs;
  std::vector<int> pair_of;  // the pair each run belongs to, in step with `runs`
  double median_rate() const;
  long peak_client_rss_kib() const;
  long peak_server_rss_kib() const;
  double median_client_cpu_us() const;
  double median_server_cpu_us() const;
};

// Prints "  <name>: <rate> alerts/s ..." with the medians and peaks of the series.
void print_summary_line(std::string_view name, const Series& series);

// Reports one run on the benchmark state (manual time; counters alerts/s and the two peak RSS figures in
// MiB) and keeps it in `series` as a run of pair `pair`.
void report(benchmark::State& state, const RunFigures& figures, Series& series, int pair);

// The body of a benchmark: one run per iteration, reported as above; a failed run ends the benchmark with
// its error text.
template <class Run>
void run_benchmark(benchmark::State& state, Series& series, Run run, int pair) {
  for (auto _ : state) {
    try {
      report(state, run(), series, pair);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
}

// Registers `pairs` pairs of runs of two benchmarks, one run of each per pair, the pairs' first run
// alternating between them (A B, B A, A B, ...), so that the two runs of a pair are made moments apart and
// neither side always goes first.
template <class RunA, class RunB>
void register_alternating_pairs(int pairs, const char* name_a, Series& a, RunA run_a, const char* name_b,
                                Series& b, RunB run_b) {
  auto add = [](const char* name, Series& series, auto run, int pair) {
    benchmark::RegisterBenchmark(name, [&series, run, pair](benchmark::State& state) {
      run_benchmark(state, series, run, pair);
    })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  for (int pair = 0; pair < pairs; ++pair) {
    if (pair % 2 == 0) {
      add(name_a, a, run_a, pair);
      add(name_b, b, run_b, pair);
    } else {
      add(name_b, b, run_b, pair);
      add(name_a, a, run_a, pair);
    }
  }
}

// The ratios a / b of the rates of every pair both of whose runs completed, smallest first.
std::vector<double> pair_ratios(const Series& a, const Series& b);

// Prints the ratio line of the summary: the median of the pairs' ratios, their range and count, and the
// ratio of the two sides' medians.
void print_ratio_line(const Series& a, const Series& b, std::string_view reference);

}  // namespace quorvane::bench
