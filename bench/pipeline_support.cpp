#include "pipeline_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <simdjson.h>

#include "startup.hpp"

namespace quorvane::bench {

namespace asio = boost::asio;

namespace {

// Starts `argv` with standard output on a pipe (returned) and standard error discarded.
pid_t spawn(const std::vector<std::string>& argv_text, int& out_fd) {
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    // If the null device cannot be opened, the child simply keeps the parent's standard error.
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    std::vector<char*> argv;
    for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  // The caller owns this end and must close it. The parent's copy of the write end is closed
  // above; while it stayed open, reading would never reach end of file.
  out_fd = out_pipe[0];
  return pid;
}

// Also stops at end of file or on a read error, so a child that dies early gives a short or empty
// line instead of blocking its caller.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Gives 0 when the key is absent. In "LISTENING http=8123 quic=9000" the key "http=" gives 8123,
// as atoi stops at the space.
int port_after(const std::string& line, std::string_view key) {
  auto pos = line.find(key);
  return pos == std::string::npos ? 0 : std::atoi(line.c_str() + pos + key.size());
}

Usage usage_of(const struct rusage& r) {
  // Joins whole seconds and microseconds: 1 s and 250000 us become 1.25. User and system time are
  // then added together.
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return Usage{r.ru_maxrss, seconds(r.ru_utime) + seconds(r.ru_stime)};
}

// Sets the process's high-water mark of resident memory (getrusage's ru_maxrss) back to what it holds now.
void reset_peak_rss() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// Waits for the child to end; returns what it used and its exit status.
Usage wait_child(pid_t pid, int& status) {
  // Zeroed first, so a failing wait4 gives zero usage rather than garbage. wait4 reports this one
  // child, where RUSAGE_CHILDREN would add up all the children waited for.
  struct rusage r {};
  ::wait4(pid, &status, 0, &r);
  return usage_of(r);
}

// Takes a copy because sorting reorders it. An even count averages the middle pair: 3, 1, 2, 10
// sorts to 1, 2, 3, 10 and gives 2.5. No values give 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// A fresh folder under the system's temporary directory, removed at the end.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::random_device rd;
    // The process id and a random number keep the folders of parallel or repeated runs apart.
    path = std::filesystem::temp_directory_path() /
           ("quorvane-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    // With an error code the removal does not throw for file system errors, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Server arguments: nothing but `count` alerts (news contexts that fire with them included) sent
// back-to-back on each alert connection, as fast as the client reads.
std::vector<std::string> burst_args(std::uint64_t count) {
  return {"--quiet",        "--alert-rate", "0",       "--news-rate", "0",
          "--pattern-rate", "0",            "--api-key", std::string(kBenchApiKey), "--burst",
          std::to_string(count)};
}

// io_context run by worker threads, like the program's runtime.
class Workers {
 public:
  // The work guard keeps run() from returning while nothing has been posted yet; without it the
  // threads could end before the backend starts.
  explicit Workers(unsigned n) : guard_(asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Workers() {
    // Stopping abandons handlers that are still queued, so the backend has to be shut down before
    // this point. The joins come last because the threads use io_ until run() returns.
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  // The declaration order matters: the guard is built from io_, and the threads, declared last,
  // start only when both exist.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

constexpr unsigned kWorkerThreads = 1;  // as in the program

}  // namespace

// ---- ServerProcess ----

ServerProcess::ServerProcess(const std::vector<std::string>& args) {
  // Port 0 lets the system pick a free port; the server reports the real one in its first output
  // line.
  std::vector<std::string> argv{ALERT_SERVER_BIN, "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  int out = -1;
  pid_ = spawn(argv, out);
  // Blocks until the server prints its first line, so a constructed object means that the server
  // has announced its ports.
  std::string line = read_line(out);
  ::close(out);
  http_port_ = port_after(line, "http=");
  quic_port_ = port_after(line, "quic=");
  // Only the HTTP port is required. The QUIC port may be 0, as the WebSocket runs do not ask for
  // one.
  if (line.rfind("LISTENING", 0) != 0 || http_port_ == 0) {
    // The destructor does not run when a constructor throws, so the child has to be ended and
    // reaped here.
    stop();
    throw std::runtime_error("alert server did not start: '" + line + "'");
  }
}

ServerProcess::~ServerProcess() { stop(); }

// May be called repeatedly: the first call ends the child and keeps its usage, later ones return
// the stored figures. run_pipeline relies on this, since the destructor calls it again.
Usage ServerProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    usage_ = wait_child(pid_, status);
    pid_ = -1;
  }
  return usage_;
}

// ---- CountingEmitter ----

void CountingEmitter::emit(std::string_view event, std::string) {
  if (event == "new-alert") count_alert();
}

void CountingEmitter::emit_alert_row(std::shared_ptr<const core::AlertRow>) { count_alert(); }

void CountingEmitter::count_alert() {
  const std::uint64_t n = count_.fetch_add(1) + 1;
  if (n != 1 && n != target_) return;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (n == 1) first_ = now;
  if (n == target_) {
    last_ = now;
    done_.notify_all();
  }
}

bool CountingEmitter::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wake-ups and a burst that ended before the wait began. The
  // result is false if the limit passes first.
  return done_.wait_for(lock, limit, [&] { return last_.has_value(); });
}

double CountingEmitter::seconds() const {
  std::lock_guard lock(mutex_);
  if (!last_) return 0;
  return std::chrono::duration<double>(*last_ - first_).count();
}

// ---- runs ----

PipelineOptions take_pipeline_options(int& argc, char** argv) {
  PipelineOptions options;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--alerts=")) {
      options.alerts = std::strtoull(argv[i] + 9, nullptr, 10);
      if (options.alerts < 2) throw std::runtime_error("--alerts needs a number of at least 2");
    } else if (arg.starts_with("--pairs=")) {
      options.pairs = std::atoi(argv[i] + 8);
      if (options.pairs < 1) throw std::runtime_error("--pairs needs a number of at least 1");
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return options;
}

TestCa make_test_ca(const std::filesystem::path& dir) {
  std::string command = std::string("bash '") + MAKE_TEST_CA + "' '" + dir.string() + "' > /dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make-test-ca.sh failed");
  return TestCa{dir};
}

RunFigures run_pipeline(Transport transport, std::uint64_t count, const std::optional<TestCa>& ca,
                        std::chrono::seconds limit) {
  std::vector<std::string> args = burst_args(count);
  if (transport == Transport::Quic) {
    if (!ca) throw std::runtime_error("the QUIC run needs a test CA");
    args.insert(args.end(), {"--tls-cert", ca->cert().string(), "--tls-key", ca->key().string(), "--quic-port", "0"});
  }
  ServerProcess server(args);
  ScratchDir scratch;

  gui::RuntimeSettings settings = gui::RuntimeSettings::defaults();
  settings.api_url = "http://127.0.0.1:" + std::to_string(server.http_port());
  settings.api_key = std::string(kBenchApiKey);
  settings.min_tier = "";  // every tier admitted
  settings.max_alerts = 1000;
  settings.audio_alerts = false;
  if (transport == Transport::Quic) {
    settings.protocol = "quic";
    settings.quic_url = "quic://127.0.0.1:" + std::to_string(server.quic_port());
  } else {
    settings.protocol = "ws";
  }
  gui::StartupOverrides overrides;
  overrides.settings = settings;
  overrides.cache_path = scratch.path / "alert_cache.json";
  if (ca) overrides.tls.extra_ca_file = ca->ca().string();

  auto app = std::make_shared<CountingEmitter>(count);
  RunFigures out;
  bool arrived = false;
  reset_peak_rss();
  const Usage before = self_usage();
  {
    Workers workers(kWorkerThreads);
    gui::Backend backend = gui::start_backend(workers.executor(), app, overrides);
    arrived = app->wait(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    gui::shutdown_and_wait(backend, std::chrono::seconds(5));
  }
  const Usage after = self_usage();
  const Usage served = server.stop();
  if (!arrived) {
    throw std::runtime_error("only " + std::to_string(app->count()) + " of " + std::to_string(count) +
                             " alerts arrived in time");
  }
  out.alerts = count;
  out.seconds = app->seconds();
  out.per_second = out.seconds > 0 ? static_cast<double>(count - 1) / out.seconds : 0;
  out.client_rss_kib = after.peak_rss_kib;
  out.server_rss_kib = served.peak_rss_kib;
  out.client_cpu_us = (after.cpu_seconds - before.cpu_seconds) * 1e6 / static_cast<double>(count);
  out.server_cpu_us = served.cpu_seconds * 1e6 / static_cast<double>(count);
  return out;
}

RunFigures run_python_peer(std::uint64_t count, std::chrono::seconds limit) {
  ServerProcess server(burst_args(count));
  std::string url = "ws://127.0.0.1:" + std::to_string(server.http_port()) +
                    "/api/ws/alerts?api_key=" + std::string(kBenchApiKey);
  int out_fd = -1;
  // The interpreter is given by its full path, as execv does not search PATH.
  pid_t peer = spawn({"/usr/bin/python3", PEER_SCRIPT, url, "--count", std::to_string(count), "--timeout",
                      std::to_string(limit.count())},
                     out_fd);
  std::string text;
  char buf[4096];
  // The output is read to its end before waiting for the child; a peer blocked on a full pipe
  // would otherwise never exit.
  for (ssize_t n; (n = ::read(out_fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out_fd);
  int status = 0;
  const Usage used = wait_child(peer, status);
  const Usage served = server.stop();
  RunFigures out;
  out.server_rss_kib = served.peak_rss_kib;
  out.client_cpu_us = used.cpu_seconds * 1e6 / static_cast<double>(count);
  out.server_cpu_us = served.cpu_seconds * 1e6 / static_cast<double>(count);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the Python peer failed");

  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(text).get(doc)) throw std::runtime_error("the Python peer printed no figures: " + text);
  std::uint64_t alerts = 0;
  // get() returns an error code, so a true result means a missing or mistyped field. Time and rate
  // are the peer's own measurements, unlike its CPU and memory figures, which come from wait4.
  if (doc["alerts"].get(alerts) || doc["seconds"].get(out.seconds) || doc["per_second"].get(out.per_second)) {
    throw std::runtime_error("the Python peer printed unexpected figures: " + text);
  }
  out.alerts = alerts;
  out.client_rss_kib = used.peak_rss_kib;
  return out;
}

Usage self_usage() {
  struct rusage r {};
  ::getrusage(RUSAGE_SELF, &r);
  return usage_of(r);
}

double load_average() {
  double avg[1];
  // getloadavg returns the number of samples it filled in; -1 marks an unavailable value.
  return ::getloadavg(avg, 1) == 1 ? avg[0] : -1.0;
}


double Series::median_rate() const {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(r.per_second);
  // Without runs this is 0, which the benchmark programs test for before they divide.
  return median(std::move(v));
}

double Series::median_client_cpu_us() const {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(r.client_cpu_us);
  return median(std::move(v));
}

double Series::median_server_cpu_us() const {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(r.server_cpu_us);
  return median(std::move(v));
}

// The maximum over the runs, not the median as for rates and CPU time; 0 when there are none.
long Series::peak_client_rss_kib() const {
  long peak = 0;
  for (const auto& r : runs) peak = std::max(peak, r.client_rss_kib);
  return peak;
}

long Series::peak_server_rss_kib() const {
  long peak = 0;
  for (const auto& r : runs) peak = std::max(peak, r.server_rss_kib);
  return peak;
}

void print_summary_line(std::string_view name, const Series& s) {
  std::printf("  %-12s %9.0f alerts/s | peak RSS %6.1f MiB, server %6.1f MiB | CPU per alert %5.1f us, server %5.1f us\n",
              (std::string(name) + ":").c_str(), s.median_rate(), s.peak_client_rss_kib() / 1024.0,
              s.peak_server_rss_kib() / 1024.0, s.median_client_cpu_us(), s.median_server_cpu_us());
}

void report(benchmark::State& state, const RunFigures& figures, Series& series, int pair) {
  state.SetIterationTime(figures.seconds);
  state.counters["alerts/s"] = figures.per_second;
  state.counters["client_rss_MiB"] = static_cast<double>(figures.client_rss_kib) / 1024.0;
  state.counters["server_rss_MiB"] = static_cast<double>(figures.server_rss_kib) / 1024.0;
  state.counters["client_cpu_us/alert"] = figures.client_cpu_us;
  state.counters["server_cpu_us/alert"] = figures.server_cpu_us;
  series.runs.push_back(figures);
  series.pair_of.push_back(pair);
}

std::vector<double> pair_ratios(const Series& a, const Series& b) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < a.runs.size(); ++i) {
    for (std::size_t j = 0; j < b.runs.size(); ++j) {
      if (a.pair_of[i] == b.pair_of[j] && b.runs[j].per_second > 0)
        ratios.push_back(a.runs[i].per_second / b.runs[j].per_second);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios;
}

void print_ratio_line(const Series& a, const Series& b, std::string_view reference) {
  const std::vector<double> ratios = pair_ratios(a, b);
  if (ratios.empty()) return;
  const double of_medians = b.median_rate() > 0 ? a.median_rate() / b.median_rate() : 0;
  std::printf("  ratio:       %10.2f x %s, median of %zu alternating pairs (%.2f to %.2f); medians' ratio %.2f\n",
              median(ratios), std::string(reference).c_str(), ratios.size(), ratios.front(), ratios.back(),
              of_medians);
}

}  // namespace quorvane::bench
