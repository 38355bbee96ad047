/*
 * Implements a shared boolean whose changes wake any number of waiting coroutines. Each Watcher
 * registers its own Notifier with the source, which holds it weakly, and compares the source's
 * version with the last one it saw. The version decides whether something changed; a wake-up is
 * only a hint to look again.
 */
#include "async.hpp"

#include <algorithm>

namespace quorvane::core {

void WatchedBool::set(bool v) {
  std::vector<std::shared_ptr<Notifier>> wake;
  {
    std::lock_guard lock(mutex_);
    // The value goes in before the version, and mark_seen() reads them in the opposite order, so a
    // watcher may see one change twice but cannot mark a version seen with an older value.
    value_.store(v);
    version_.fetch_add(1);
    wake.reserve(waiters_.size());
    std::erase_if(waiters_, [&](const std::weak_ptr<Notifier>& w) {
      auto n = w.lock();
      if (!n) return true;
      wake.push_back(std::move(n));
      return false;
    });
  }
  for (auto& n : wake) n->notify();
}

WatchedBool::Watcher WatchedBool::watch() { return Watcher(shared_from_this()); }

void WatchedBool::add(const std::shared_ptr<Notifier>& n) {
  std::lock_guard lock(mutex_);
  waiters_.push_back(n);
}

void WatchedBool::remove(const Notifier* n) {
  std::lock_guard lock(mutex_);
  std::erase_if(waiters_, [&](const std::weak_ptr<Notifier>& w) {
    auto p = w.lock();
    return !p || p.get() == n;
  });
}

WatchedBool::Watcher::Watcher(std::shared_ptr<WatchedBool> source)
    : source_(std::move(source)), wake_(std::make_shared<Notifier>(source_->executor_)) {
  // Registering comes before reading the version: a set() between the two steps in reverse order
  // would change the version without waking this watcher.
  source_->add(wake_);
  seen_ = source_->version();
}

WatchedBool::Watcher& WatchedBool::Watcher::operator=(Watcher&& other) noexcept {
  if (this != &other) {
    detach();
    source_ = std::move(other.source_);
    wake_ = std::move(other.wake_);
    seen_ = other.seen_;
  }
  return *this;
}

WatchedBool::Watcher::~Watcher() { detach(); }

void WatchedBool::Watcher::detach() {
  if (source_ && wake_) source_->remove(wake_.get());
  wake_.reset();
}

WatchedBool::Watcher::Watcher(const Watcher& other) : Watcher(other.source_) { seen_ = other.seen_; }

WatchedBool::Watcher& WatchedBool::Watcher::operator=(const Watcher& other) {
  if (this != &other) *this = Watcher(other);
  return *this;
}

asio::awaitable<bool> WatchedBool::Watcher::changed() {
  while (!has_changed()) {
    co_await wake_->async_wait(asio::use_awaitable);
  }
  // A wake-up for the version taken here may still be pending; it only causes one spurious check later.
  co_return mark_seen();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quorvane::core
