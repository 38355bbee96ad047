#include "runtime.hpp"

#include <boost/asio/post.hpp>

#include "logging.hpp"

namespace quorvane::gui::shell {

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : guard_(boost::asio::make_work_guard(io_)),
      blocking_(std::make_unique<boost::asio::thread_pool>(blocking_threads)) {
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          break;
        } catch (const std::exception& e) {
          // A task that lets an exception escape must not take the worker down with it.
          logging::get("quorvane::gui::runtime")->error("Task failed: {}", e.what());
        }
      }
      std::lock_guard lock(mutex_);
      ++finished_;
      idle_.notify_all();
    });
  }
}

Runtime::~Runtime() { shutdown(std::chrono::milliseconds(0)); }

void Runtime::run_blocking(std::function<void()> job) {
  ++*blocking_in_flight_;
  boost::asio::post(*blocking_, [job = std::move(job), count = blocking_in_flight_] {
    job();
    --*count;
  });
}

bool Runtime::shutdown(std::chrono::milliseconds grace) {
  if (workers_.empty()) return true;
  guard_.reset();
  bool drained;
  {
    std::unique_lock lock(mutex_);
    drained = idle_.wait_for(lock, grace, [this] { return finished_ == workers_.size(); });
  }
  if (!drained) io_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  // A blocking call still in flight (an HTTP query has up to 10 s) must not hold the process: its
  // pool is left to the end of the process instead of being joined.
  blocking_->stop();
  if (*blocking_in_flight_ == 0) {
    blocking_->join();
  } else {
    (void)blocking_.release();
  }
  return drained;
}

}  // namespace quorvane::gui::shell
