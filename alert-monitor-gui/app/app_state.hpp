#pragma once
// The one shared state of the back end: the alert list, the three connection flags, the live settings,
// the shutdown signal, the sending ends of the three reconnect channels, the cache-writer notifier and
// the cache file path. Every handle is shared; tasks hold copies of the pieces they use.
//
// The values behind locks are held briefly and never across a co_await or any I/O, so plain
// std::mutex / std::shared_mutex serve; no code holds two of them at once.

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "async.hpp"
#include "formatter.hpp"
#include "settings.hpp"

namespace quorvane::gui {

// A value behind a mutex.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `f` on the value while holding the lock.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The alert list, oldest first. Each alert is kept as the short form of its row's JSON text (the text the
// page was sent, with the keys written as two bytes each; core::alert_row_texts): everything that reads the
// list back ("get_alerts", the cache file) wants that text, and the short form takes well under half the
// memory of the decoded record (a 5,000-alert list about 3 MB against 7.6 MB).
using AlertList = Locked<std::deque<std::string>>;
// A stream's connection flag.
using ConnectionFlag = Locked<bool>;

// The live settings: many readers, one writer.
class SharedSettings {
 public:
  explicit SharedSettings(RuntimeSettings value) : value_(std::move(value)) {}

  RuntimeSettings read() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  // Runs `f` on the record under the read lock.
  template <class F>
  decltype(auto) with_read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  void write(RuntimeSettings value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  RuntimeSettings value_;
};

// Reconnect orders (defined in supervisor.hpp and news_consumer.hpp).
struct ReconnectConfig;
struct WsReconnectConfig;
using ReconnectChannel = core::Channel<ReconnectConfig>;
using WsReconnectChannel = core::Channel<WsReconnectConfig>;

class AppState {
 public:
  std::shared_ptr<AlertList> alerts;
  std::shared_ptr<ConnectionFlag> connected;
  std::shared_ptr<ConnectionFlag> pattern_connected;
  std::shared_ptr<ConnectionFlag> news_connected;
  // The application shutdown signal: false while the program runs.
  std::shared_ptr<core::WatchedBool> shutdown_tx;
  std::shared_ptr<SharedSettings> settings;
  // Capacity 1 each; a sender waits while an earlier order has not been taken.
  std::shared_ptr<ReconnectChannel> reconnect_tx;
  std::shared_ptr<WsReconnectChannel> pattern_reconnect_tx;
  std::shared_ptr<WsReconnectChannel> news_reconnect_tx;
  std::shared_ptr<core::Notifier> cache_notify;
  std::filesystem::path cache_path;
};

}  // namespace quorvane::gui
