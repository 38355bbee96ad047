/*
 * Starts the alert server as a child process and queries it over HTTP, records emitted events
 * across threads, runs an io_context on worker threads and sets up temporary folders and
 * environment variables. The AlertServer constructor returns only after the child has printed its
 * ports, and the URLs and requests are built from them. RecordingEmitter guards its events and its
 * hold flag with one mutex and one condition variable, shared by emitting threads and waiting
 * tests. Clean-up sits in destructors, so it also runs when a failed assertion leaves a test
 * early.
 */
#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <simdjson.h>

namespace quorvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The condition is tested before the clock, so it is tried at least once even with a zero limit,
// and once more after the last sleep. A slow condition can overrun the limit, since it is never
// interrupted.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- AlertServer ----

AlertServer::AlertServer(std::vector<std::string> args) {
  static std::atomic<int> counter{0};
  // The process id separates test programs running side by side, the counter several servers
  // within one of them.
  stderr_path_ = std::filesystem::temp_directory_path() /
                 ("alert-server-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".log");
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_text{ALERT_SERVER_BIN, "--port", "0"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    ::close(out_pipe[0]);
    // execv needs a null-terminated array of mutable pointers. They point into argv_text, which
    // must stay unchanged until the call.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  // First line: "LISTENING http=PORT ..."
  std::string line;
  char c;
  while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out_pipe[0]);
  auto pos = line.find("http=");
  // A child that dies early, for example because execv failed, closes its end of the pipe and
  // leaves the line empty or cut short. stop() must be called here because the destructor does not
  // run when a constructor throws.
  if (line.rfind("LISTENING", 0) != 0 || pos == std::string::npos) {
    stop();
    throw std::runtime_error("alert server did not start: '" + line + "'");
  }
  // In "LISTENING http=40123 quic=40124", pos is 10, so the number is read from index 15 and atoi
  // stops at the space.
  port_ = std::atoi(line.c_str() + pos + 5);
  if (auto quic = line.find("quic="); quic != std::string::npos) quic_port_ = std::atoi(line.c_str() + quic + 5);
}

AlertServer::~AlertServer() { stop(); }

void AlertServer::stop() {
  // pid_ is -1 before the start and after a stop, which makes a second call harmless and keeps
  // kill from signalling a whole group of processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // The error_code form does not throw when the log is already gone, which matters because the
  // destructor comes through here.
  std::error_code ec;
  std::filesystem::remove(stderr_path_, ec);
}

std::string AlertServer::http_base() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string AlertServer::ws_url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Gives an empty string once stop() has removed the log.
std::string AlertServer::stderr_text() const {
  std::ifstream in(stderr_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string AlertServer::request(std::string_view method, std::string_view target, std::string_view body) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(10));
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1");
  req.body() = std::string(body);
  // Sets Content-Length from the body, so the body must be in place before this call.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  // The reply has been read in full by now, so a failed shutdown does not matter.
  boost::system::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  return res.body();
}

// The simdjson elements point into the parser's memory, so strings are copied into the result
// before it goes away. A missing stream or field throws.
ServerStreamStats AlertServer::stats(std::string_view stream) {
  std::string body = request("GET", "/control/stats");
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(body);
  simdjson::dom::element s = doc[stream];
  ServerStreamStats out;
  out.connections_opened = s["connections_opened"].get_uint64();
  out.connections_open = s["connections_open"].get_uint64();
  out.auth_failures = s["auth_failures"].get_uint64();
  out.messages_sent = s["messages_sent"].get_uint64();
  out.text_pongs = s["text_pongs"].get_uint64();
  for (auto p : s["ws_pongs"].get_array()) out.ws_pongs.emplace_back(std::string_view(p.get_string()));
  for (auto f : s["close_frames"].get_array())
    out.close_frames.emplace_back(f["code"].get_int64(), std::string(std::string_view(f["reason"].get_string())));
  for (auto t : s["other_texts"].get_array()) out.other_texts.emplace_back(std::string_view(t.get_string()));
  return out;
}

// ---- RecordingEmitter ----

void RecordingEmitter::emit(std::string_view event, std::string payload_json) {
  std::unique_lock lock(mutex_);
  // The wait gives up the mutex, so tests can still read the events and call release() while an
  // emitter is blocked here.
  cv_.wait(lock, [&] { return !held_; });
  events_.push_back({std::string(event), std::move(payload_json)});
  // Wakes all waiters because tests in wait_count and held emitters sleep on the same variable.
  cv_.notify_all();
}

std::vector<RecordingEmitter::Event> RecordingEmitter::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordingEmitter::Event> RecordingEmitter::named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

std::size_t RecordingEmitter::count(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& e : events_) n += e.name == name;
  return n;
}

// Counts the whole list again at each wake-up, so events recorded before the call count too and a
// clear() in between lowers the number.
bool RecordingEmitter::wait_count(std::string_view name, std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] {
    std::size_t k = 0;
    for (const auto& e : events_) k += e.name == name;
    return k >= n;
  });
}

void RecordingEmitter::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// emit() appends under the same mutex, so once this returns no further event is recorded until
// release().
void RecordingEmitter::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void RecordingEmitter::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  cv_.notify_all();
}

// ---- TestRuntime ----

TestRuntime::TestRuntime(unsigned threads) : guard_(asio::make_work_guard(io_)) {
  // The work guard keeps run() from returning while there is nothing to do yet.
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
}

TestRuntime::~TestRuntime() { stop(); }

// Handlers still queued are left unrun. Must not be called from a worker, which would then join
// itself. Emptying the list lets the destructor call this again.
void TestRuntime::stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

// ---- TempDir / ScopedEnv ----

std::filesystem::path make_test_ca(const TempDir& dir) {
  const auto ca = dir.path() / "ca";
  const std::string command =
      "bash '" TEST_SOURCE_DIR "/../tools/alert-server/make-test-ca.sh' '" + ca.string() + "' > /dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make the test CA: " + command);
  return ca;
}

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() /
          ("quorvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied before the change below, because setenv may invalidate the pointer getenv returned.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  // A variable that was not set before is removed again, not left as an empty string.
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace quorvane::test
