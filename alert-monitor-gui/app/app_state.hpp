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

// One alert of the list. The newest kDecodedAlerts are kept as the decoded row, the same record the
// "new-alert" event carried to the page (its JSON text is written from it where the page's batch is
// written, on the UI thread); an alert older than those is kept as the short form of the row's JSON text
// (core::alert_row_short_text: the text with each key written as two bytes), which takes well under half
// the memory of the record (5,000 alerts about 3 MB against 7.6 MB). Everything that reads the list back
// ("get_alerts", the cache file) reads either form.
struct StoredAlert {
  std::shared_ptr<const core::AlertRow> row;
  std::string shortened;  // when `row` is null
};
inline constexpr std::size_t kDecodedAlerts = 1000;

// The alert list, oldest first.
using AlertList = Locked<std::deque<StoredAlert>>;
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
