#pragma once
// The asynchronous runtime: one io_context run by a small pool of worker threads.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quorvane::gui::shell {

class Runtime {
 public:
  Runtime(unsigned threads, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Runs a blocking job on the threads kept for such jobs. Safe from any thread.
  void run_blocking(std::function<void()> job);

  // Lets the tasks run to their end for at most `grace`, then stops whatever is left and joins the
  // workers. Returns true when all work had finished within the grace period.
  bool shutdown(std::chrono::milliseconds grace);

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable idle_;
  unsigned finished_ = 0;
  std::unique_ptr<boost::asio::thread_pool> blocking_;
  std::shared_ptr<std::atomic<int>> blocking_in_flight_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace quorvane::gui::shell
