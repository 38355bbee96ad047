#pragma once
// Shared helpers of the integration tests: the local alert server as a child process, a recording
// Emitter, a runtime with worker threads, temporary folders and bounded waiting.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "emitter.hpp"

namespace quorvane::test {

// Polls `condition` every 10 ms for at most `limit`; true as soon as it holds.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Per-stream statistics of the local alert server.
struct ServerStreamStats {
  std::uint64_t connections_opened = 0;
  std::uint64_t connections_open = 0;
  std::uint64_t auth_failures = 0;
  std::uint64_t messages_sent = 0;
  std::uint64_t text_pongs = 0;
  std::vector<std::string> ws_pongs;
  std::vector<std::pair<std::int64_t, std::string>> close_frames;
  std::vector<std::string> other_texts;
};

// The local alert server (ALERT_SERVER_BIN) on 127.0.0.1 with a port chosen by the system.
class AlertServer {
 public:
  // Extra command-line arguments, e.g. {"--alert-rate", "0", "--fault", "alerts:ping=200"}.
  explicit AlertServer(std::vector<std::string> args = {});
  ~AlertServer();
  AlertServer(const AlertServer&) = delete;
  AlertServer& operator=(const AlertServer&) = delete;

  int port() const { return port_; }
  // The QUIC listener's port (started with --quic-port 0 and a certificate), or 0 when there is none.
  int quic_port() const { return quic_port_; }
  std::string http_base() const;                      // http://127.0.0.1:PORT
  std::string ws_url(std::string_view path) const;    // ws://127.0.0.1:PORT<path>
  // Lines the server wrote to standard error so far.
  std::string stderr_text() const;

  // One request to the server's control or API endpoints; returns the body (throws on a transport error).
  std::string request(std::string_view method, std::string_view target, std::string_view body = {});
  ServerStreamStats stats(std::string_view stream);

  // Stops the server (SIGTERM, then waits). Called by the destructor.
  void stop();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int quic_port_ = 0;
  std::filesystem::path stderr_path_;
};

// Records every emitted event in order. Thread-safe.
class RecordingEmitter : public gui::Emitter {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  void emit(std::string_view event, std::string payload_json) override;

  std::vector<Event> events() const;
  std::vector<Event> named(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // Waits (bounded) until at least `n` events called `name` were recorded.
  bool wait_count(std::string_view name, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  void clear();

  // While held, emit() blocks: lets a test hold the supervisor still.
  void hold();
  void release();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  bool held_ = false;
};

// An io_context run by worker threads for the duration of a test.
class TestRuntime {
 public:
  explicit TestRuntime(unsigned threads = 2);
  ~TestRuntime();
  boost::asio::io_context& context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // Stops the context and joins the workers (called by the destructor).
  void stop();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
};

// A fresh folder under the system's temporary directory, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A throw-away CA and a server certificate for 127.0.0.1/localhost signed by it, made in `dir`/ca:
// ca.pem, server.pem, server.key. Returns that folder (throws when the script fails).
std::filesystem::path make_test_ca(const TempDir& dir);

// Sets an environment variable for the life of the object, restoring the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quorvane::test
