#pragma once
// The alert store's file: alert_cache.json (newest 100 rows, newest first), loaded at start-up and kept
// up to date by the cache writer; and the list operations behind "get_alerts" and "clear_alerts".

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"

namespace quorvane::gui {

inline constexpr std::size_t kCachedAlerts = 100;
inline constexpr auto kCacheWriteDelay = std::chrono::seconds(5);
// The writer's 100 rows take a few hundred kilobytes; a larger file was not written by it and is refused.
inline constexpr std::size_t kMaxCacheFileBytes = 8 * 1024 * 1024;

// <config_dir>/alert_cache.json, or the relative "alert_cache.json" when there is no configuration
// directory.
std::filesystem::path default_cache_path();

// The list to start with, oldest first (see StoredAlert): the file's newest `max_alerts` rows at most
// (empty when the file is missing, unreadable, corrupt or larger than kMaxCacheFileBytes).
std::deque<StoredAlert> load_alert_cache(const std::filesystem::path& path,
                                            std::size_t max_alerts = std::numeric_limits<std::size_t>::max());

// Saves the newest 100 rows of the list, newest first, replacing the file atomically (temporary file in
// the same folder, then rename). Failures are logged. A clear_alerts of the same file after the list was
// copied wins: the copy is then dropped instead of put in place.
void write_alert_cache(const std::filesystem::path& path, AlertList& alerts);

// Set once when the cache writer has ended (after its final write).
class TaskDone {
 public:
  void mark() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
  }
  bool done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }
  // Blocks the calling thread for at most `limit`; true when the task has ended.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return done_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The cache writer: after a wake-up, waits 5 seconds and writes; when the shutdown signal becomes true (also
// during that wait), writes once more and ends (marking `done` when given).
boost::asio::awaitable<void> start_cache_writer(std::filesystem::path path, core::WatchedBool::Watcher shutdown,
                                                std::shared_ptr<core::Notifier> notify,
                                                std::shared_ptr<AlertList> alerts,
                                                std::shared_ptr<TaskDone> done = nullptr);

// Appends the alert's row as JSON text, from either form.
void append_stored_json(std::string& out, const StoredAlert& alert);
// Adds a new alert to the list, drops its oldest beyond `max_alerts` (one per alert: a lowered limit
// takes effect over the next alerts), and moves the alert that has just become older than the newest
// kDecodedAlerts to its short form.
void store_alert(AlertList& alerts, std::shared_ptr<const core::AlertRow> row, std::uint64_t max_alerts);
// The whole list decoded, newest first.
std::vector<core::AlertRow> get_alerts(const AlertList& alerts);
// "get_alerts": the whole list as a JSON array, newest first.
std::string get_alerts_json(const AlertList& alerts);
// "clear_alerts": empties the list and deletes the cache file (a failure to delete is ignored).
void clear_alerts(AlertList& alerts, const std::filesystem::path& cache_path);

}  // namespace quorvane::gui
