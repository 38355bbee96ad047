#include "alert_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging.hpp"

namespace quorvane::gui {

namespace asio = boost::asio;

namespace {

spdlog::logger& log() {
  static const auto logger = logging::get("alert_cache");
  return *logger;
}

std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Whole file as text, reading at most `limit` + 1 bytes (so a longer text shows as one of limit + 1 bytes);
// none with the error number in `err` on failure (ENOENT reported as such).
std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t limit, int& err) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    err = errno;
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  while (text.size() <= limit) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit + 1 - text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Clears of each cache file, counted so that a write can tell whether its copy of the list is older than
// the last clear. A leaf lock: taken inside the alert list's lock (clear_alerts) or alone (the write's
// rename), never the other way round.
struct ClearLog {
  std::mutex mutex;
  std::map<std::filesystem::path, std::uint64_t> clears;
};
ClearLog& clear_log() {
  static ClearLog log;
  return log;
}
std::uint64_t clears_of(const std::filesystem::path& path) {
  auto& log = clear_log();
  std::lock_guard lock(log.mutex);
  auto it = log.clears.find(path);
  return it == log.clears.end() ? 0 : it->second;
}

// Writes `text` to a temporary file beside `path` and renames it over `path`, unless the file has been
// cleared since `clears` was read: then the temporary file is removed and nothing is replaced. Error text
// on failure.
std::optional<std::string> replace_file(const std::filesystem::path& path, const std::string& text,
                                        std::uint64_t clears) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return errno_text(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::unlink(tmp.c_str());
      return errno_text(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errno_text(err);
  }
  auto& log = clear_log();
  std::lock_guard lock(log.mutex);
  auto it = log.clears.find(path);
  if ((it == log.clears.end() ? 0 : it->second) != clears) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errno_text(err);
  }
  return std::nullopt;
}

// The list's rows as one JSON array, in the order given.
template <class It>
std::string join_rows(It first, It last) {
  std::size_t size = 2;
  // A decoded row's text is about a kilobyte; a short form's full text less than twice its own size.
  for (auto it = first; it != last; ++it) size += (it->row ? 1024 : 2 * it->shortened.size()) + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (auto it = first; it != last; ++it) {
    if (it != first) out += ',';
    append_stored_json(out, *it);
  }
  out += ']';
  return out;
}

}  // namespace

std::filesystem::path default_cache_path() {
  auto dir = config_dir();
  if (!dir) return std::filesystem::path("alert_cache.json");
  return *dir / "alert_cache.json";
}

std::deque<StoredAlert> load_alert_cache(const std::filesystem::path& path, std::size_t max_alerts) {
  int err = 0;
  auto text = read_file(path, kMaxCacheFileBytes, err);
  if (!text) {
    if (err != ENOENT) log().warn("Failed to read alert cache {}: {}", quoted(path), errno_text(err));
    return {};
  }
  if (text->size() > kMaxCacheFileBytes) {
    log().warn("Corrupt alert cache at {}: the file is larger than {} bytes", quoted(path),
               kMaxCacheFileBytes);
    return {};
  }
  auto parsed = core::parse_alert_rows_array(*text);
  if (!parsed.value) {
    log().warn("Corrupt alert cache at {}: {}", quoted(path), parsed.error);
    return {};
  }
  auto& rows = *parsed.value;  // newest first
  if (rows.size() > max_alerts) rows.resize(max_alerts);
  log().info("Loaded {} cached alerts from {}", rows.size(), quoted(path));
  std::deque<StoredAlert> list;
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (i < kDecodedAlerts)
      list.push_back(StoredAlert{std::make_shared<const core::AlertRow>(std::move(rows[i])), {}});
    else
      list.push_back(StoredAlert{nullptr, core::alert_row_short_text(rows[i])});
  }
  return list;
}

void write_alert_cache(const std::filesystem::path& path, AlertList& alerts) {
  std::uint64_t clears = 0;
  std::vector<StoredAlert> newest = alerts.with([&](const std::deque<StoredAlert>& list) {
    clears = clears_of(path);  // read with the copy: a clear changes both under the list's lock
    std::size_t n = std::min(list.size(), kCachedAlerts);
    return std::vector<StoredAlert>(list.rbegin(), list.rbegin() + static_cast<std::ptrdiff_t>(n));
  });
  const std::string text = join_rows(newest.begin(), newest.end());
  if (auto error = replace_file(path, text, clears)) log().warn("Failed to write alert cache: {}", *error);
}

asio::awaitable<void> start_cache_writer(std::filesystem::path path, core::WatchedBool::Watcher shutdown,
                                         std::shared_ptr<core::Notifier> notify, std::shared_ptr<AlertList> alerts,
                                         std::shared_ptr<TaskDone> done) {
  struct MarkDone {
    std::shared_ptr<TaskDone> done;
    ~MarkDone() {
      if (done) done->mark();
    }
  } mark_done{done};

  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool woken = false;
  for (;;) {
    // The shutdown signal is checked before the notifier.
    if (shutdown.has_changed()) {
      if (shutdown.mark_seen()) {
        write_alert_cache(path, *alerts);
        log().info("Alert cache writer: final flush on shutdown");
        co_return;
      }
      continue;
    }
    if (woken || notify->try_take()) {
      woken = false;
      // Alerts arriving meanwhile are part of this write. A shutdown ends the wait at once: the process is
      // about to end, and the final flush writes the same list including everything received so far.
      timer.expires_after(kCacheWriteDelay);
      co_await asio::experimental::make_parallel_group(timer.async_wait(asio::deferred), shutdown.async_wake())
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (!(shutdown.has_changed() && shutdown.value())) write_alert_cache(path, *alerts);
      continue;
    }
    auto [order, shutdown_ec, notify_ec] =
        co_await asio::experimental::make_parallel_group(shutdown.async_wake(), notify->async_wait())
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // A wake-up taken in the same instant as a shutdown change is kept.
    if (!notify_ec) woken = true;
  }
}

void append_stored_json(std::string& out, const StoredAlert& alert) {
  if (alert.row)
    core::append_alert_row_json(out, *alert.row);
  else
    core::append_alert_row_json(out, alert.shortened);
}

void store_alert(AlertList& alerts, std::shared_ptr<const core::AlertRow> row, std::uint64_t max_alerts) {
  alerts.with([&](std::deque<StoredAlert>& list) {
    list.push_back(StoredAlert{std::move(row), {}});
    if (list.size() > max_alerts) list.pop_front();
    // The one alert that has just become older than the newest kDecodedAlerts goes to its short form.
    if (list.size() > kDecodedAlerts) {
      StoredAlert& older = list[list.size() - 1 - kDecodedAlerts];
      if (older.row) {
        older.shortened = core::alert_row_short_text(*older.row);
        older.row.reset();
      }
    }
  });
}

std::vector<core::AlertRow> get_alerts(const AlertList& alerts) {
  auto copy = alerts.with([](const std::deque<StoredAlert>& list) { return list; });
  std::vector<core::AlertRow> rows;
  rows.reserve(copy.size());
  for (auto it = copy.rbegin(); it != copy.rend(); ++it) {
    if (it->row) {
      rows.push_back(*it->row);
      continue;
    }
    auto parsed = core::parse_alert_row(core::alert_row_json(it->shortened));
    if (!parsed.value) {
      log().error("Unreadable row in the alert list: {}", parsed.error);
      continue;
    }
    rows.push_back(std::move(*parsed.value));
  }
  return rows;
}

std::string get_alerts_json(const AlertList& alerts) {
  // Joined under the lock: one pass over the list instead of a copy of it first.
  return alerts.with([](const std::deque<StoredAlert>& list) { return join_rows(list.rbegin(), list.rend()); });
}

void clear_alerts(AlertList& alerts, const std::filesystem::path& cache_path) {
  alerts.with([&](std::deque<StoredAlert>& list) {
    list.clear();
    // Counted and deleted while the list is held: a write that copied the list before this point finds
    // the count changed and drops its copy; a write that put its file in place earlier loses it here.
    auto& log = clear_log();
    std::lock_guard lock(log.mutex);
    ++log.clears[cache_path];
    std::error_code ec;
    std::filesystem::remove(cache_path, ec);
  });
}

}  // namespace quorvane::gui
