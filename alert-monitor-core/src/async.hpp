#pragma once
// Small building blocks for the long-running tasks, over Boost.Asio:
// bounded channels, a one-slot wake-up (Notifier) and a watched boolean (WatchedBool).
//
// Waiting on several sources at once uses experimental::make_parallel_group with wait_for_one(); every
// source is either a wake-up or a channel receive, and the group hands back the result of every operation,
// so a value that arrived in the same instant as the winner is never lost (the || operator of
// awaitable_operators would drop it).

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::core {

namespace asio = boost::asio;

// A bounded multi-producer channel of T; sending waits while the buffer is full.
template <class T>
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// Capacities used by the tasks.
inline constexpr std::size_t kReconnectChannelCapacity = 1;
inline constexpr std::size_t kAlertEventChannelCapacity = 512;

// Closes a channel and fails every operation still waiting on it (close alone leaves senders waiting).
template <class AnyChannel>
void shut_channel(AnyChannel& ch) {
  ch.close();
  ch.cancel();
}

// A one-slot wake-up: notify() leaves at most one pending wake-up; further calls before the waiter
// takes it are merged into it.
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& ex) : slot_(ex, 1) {}

  void notify() { slot_.try_send(boost::system::error_code{}); }

  // Consumes a pending wake-up without waiting; false when none was pending.
  bool try_take() {
    bool taken = false;
    slot_.try_receive([&](boost::system::error_code) { taken = true; });
    return taken;
  }

  // Completes when a wake-up is (or becomes) pending and consumes it. Completes with an error when the
  // operation is cancelled or the notifier is closed.
  template <class Token = asio::deferred_t>
  auto async_wait(Token&& token = {}) {
    return slot_.async_receive(std::forward<Token>(token));
  }

  asio::awaitable<void> wait() { co_await slot_.async_receive(asio::use_awaitable); }

  void close() {
    slot_.close();
    slot_.cancel();
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

// A shared boolean with change notification that keeps only its latest value. set() always counts as a
// change (also when the value stays the same); watchers wait for a change and then read the value.
class WatchedBool : public std::enable_shared_from_this<WatchedBool> {
 public:
  class Watcher;

  static std::shared_ptr<WatchedBool> create(const asio::any_io_executor& ex, bool initial = false) {
    return std::shared_ptr<WatchedBool>(new WatchedBool(ex, initial));
  }

  void set(bool v);
  bool value() const { return value_.load(); }
  std::uint64_t version() const { return version_.load(); }

  // A receiver that has seen the current value.
  Watcher watch();

 private:
  WatchedBool(const asio::any_io_executor& ex, bool initial) : executor_(ex), value_(initial) {}
  void add(const std::shared_ptr<Notifier>& n);
  void remove(const Notifier* n);

  asio::any_io_executor executor_;
  std::atomic<bool> value_;
  std::atomic<std::uint64_t> version_{0};
  std::mutex mutex_;
  std::vector<std::weak_ptr<Notifier>> waiters_;
};

// One receiver of a WatchedBool. A copy is another receiver that has seen what this one has seen.
class WatchedBool::Watcher {
 public:
  explicit Watcher(std::shared_ptr<WatchedBool> source);
  Watcher(Watcher&&) noexcept = default;
  Watcher& operator=(Watcher&&) noexcept;
  Watcher(const Watcher& other);
  Watcher& operator=(const Watcher& other);
  ~Watcher();

  bool value() const { return source_->value(); }
  bool has_changed() const { return source_->version() != seen_; }
  // Marks the current value as seen and returns it.
  bool mark_seen() {
    seen_ = source_->version();
    return source_->value();
  }

  // A wake-up that completes when the value may have changed since it was last seen (it can complete
  // spuriously: callers check has_changed()). Usable inside a parallel group.
  template <class Token = asio::deferred_t>
  auto async_wake(Token&& token = {}) {
    return wake_->async_wait(std::forward<Token>(token));
  }

  // Waits for a change, marks it seen and returns the new value.
  asio::awaitable<bool> changed();

  const std::shared_ptr<WatchedBool>& source() const { return source_; }

 private:
  void detach();

  std::shared_ptr<WatchedBool> source_;
  std::shared_ptr<Notifier> wake_;
  std::uint64_t seen_ = 0;
};

// A random permutation of 0..N-1, for serving simultaneously ready sources in random order.
template <std::size_t N>
std::array<int, N> random_order() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::array<int, N> order;
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  return order;
}

// Waits for `d` on the current coroutine's executor. Throws when cancelled.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace quorvane::core
