// The async building blocks: the watched boolean with several receivers, and the one-slot notifier.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async.hpp"

namespace asio = boost::asio;
using quorvane::core::Notifier;
using quorvane::core::WatchedBool;

TEST(WatchedBool, EveryReceiverSeesTheChangeAndOnlyTheLatestValue) {
  asio::io_context io;
  auto flag = WatchedBool::create(io.get_executor(), false);
  std::vector<bool> seen_a, seen_b;
  auto receiver = [&](WatchedBool::Watcher w, std::vector<bool>& out) -> asio::awaitable<void> {
    out.push_back(co_await w.changed());
  };
  asio::co_spawn(io, receiver(flag->watch(), seen_a), asio::detached);
  asio::co_spawn(io, receiver(flag->watch(), seen_b), asio::detached);
  io.poll();  // both wait now
  EXPECT_TRUE(seen_a.empty());
  flag->set(false);  // a change even though the value stays
  flag->set(true);   // overwrites before the receivers run
  io.run();
  EXPECT_EQ(seen_a, std::vector<bool>{true});
  EXPECT_EQ(seen_b, std::vector<bool>{true});
}

TEST(WatchedBool, ChangeBeforeWaitingIsNotLostAndCopiesKeepWhatWasSeen) {
  asio::io_context io;
  auto flag = WatchedBool::create(io.get_executor(), false);
  auto w = flag->watch();
  EXPECT_FALSE(w.has_changed());
  flag->set(true);
  auto copy = w;  // has not seen the change either
  EXPECT_TRUE(w.has_changed());
  EXPECT_TRUE(copy.has_changed());
  bool value = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { value = co_await w.changed(); }, asio::detached);
  io.run();
  EXPECT_TRUE(value);
  EXPECT_FALSE(w.has_changed());
  EXPECT_TRUE(copy.has_changed());
}

TEST(Notifier, MergesWakeUpsIntoOne) {
  asio::io_context io;
  Notifier n(io.get_executor());
  EXPECT_FALSE(n.try_take());
  for (int i = 0; i < 50; ++i) n.notify();
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take());

  int woken = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          co_await n.wait();
          ++woken;
        }
      },
      asio::detached);
  io.poll();
  // One wake-up goes to the waiter; the other two merge into one pending wake-up.
  n.notify();
  n.notify();
  n.notify();
  io.poll();
  EXPECT_EQ(woken, 2);
  n.notify();
  io.poll();
  EXPECT_EQ(woken, 3);
  n.close();
  io.run();
}
