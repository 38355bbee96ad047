// The news and pattern consumers against the local alert server.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "logging.hpp"
#include "news_consumer.hpp"
#include "pattern_consumer.hpp"
#include "support.hpp"

namespace asio = boost::asio;
using namespace quorvane;
using namespace std::chrono_literals;
using test::AlertServer;
using test::wait_until;

namespace {

// Runs both consumers on one runtime, each with its own strand, flag and order channel, but with
// one shutdown signal between them. The runtime is declared first because the members below use
// its executor, and so it is also destroyed last.
struct Streams {
  test::TestRuntime runtime{2};
  std::shared_ptr<test::RecordingEmitter> app = std::make_shared<test::RecordingEmitter>();
  std::shared_ptr<core::WatchedBool> shutdown = core::WatchedBool::create(runtime.executor());
  std::shared_ptr<gui::ConnectionFlag> news_flag = std::make_shared<gui::ConnectionFlag>(false);
  std::shared_ptr<gui::ConnectionFlag> pattern_flag = std::make_shared<gui::ConnectionFlag>(false);
  // One slot: a second order can be handed over only after the consumer has taken the first, which
  // the tests use as proof that it was taken.
  std::shared_ptr<gui::WsReconnectChannel> news_rx = std::make_shared<gui::WsReconnectChannel>(runtime.executor(), 1);
  std::shared_ptr<gui::WsReconnectChannel> pattern_rx =
      std::make_shared<gui::WsReconnectChannel>(runtime.executor(), 1);
  std::future<void> news_done, pattern_done;

  Streams(const AlertServer& server, std::optional<std::string> key = std::nullopt) {
    pattern_done = asio::co_spawn(
        asio::make_strand(runtime.executor()),
        gui::start_pattern_consumer({server.ws_url("/api/ws/patterns"), key, app, pattern_flag, pattern_rx, {}},
                                    shutdown->watch()),
        asio::use_future);
    news_done = asio::co_spawn(
        asio::make_strand(runtime.executor()),
        gui::start_news_consumer({server.ws_url("/api/ws/news"), key, app, news_flag, news_rx, {}}, shutdown->watch()),
        asio::use_future);
  }
  // Blocks the calling thread until the channel has accepted the order, not until the consumer has
  // acted on it. A failed send is rethrown by get().
  void send(gui::WsReconnectChannel& ch, gui::WsReconnectConfig c) {
    asio::co_spawn(runtime.executor(), ch.async_send({}, std::move(c), asio::use_awaitable), asio::use_future).get();
  }
  // Both consumers watch the same signal, so one set ends both. Gives each up to 10 seconds and
  // returns false if one is still running; the pattern consumer is not waited for once the news
  // consumer has overrun.
  bool stop() {
    shutdown->set(true);
    return news_done.wait_for(10s) == std::future_status::ready &&
           pattern_done.wait_for(10s) == std::future_status::ready;
  }
  // A failed ASSERT leaves the test before its own stop(), so the consumers are ended here while
  // the members they use still exist. The zero wait only polls, and after a successful stop()
  // nothing is repeated.
  ~Streams() {
    if (news_done.wait_for(0s) != std::future_status::ready) stop();
  }
};

std::vector<std::string> payloads(const test::RecordingEmitter& app, std::string_view name) {
  std::vector<std::string> out;
  for (auto& e : app.named(name)) out.push_back(e.payload);
  return out;
}

}  // namespace

TEST(StreamConsumers, NewsDownPatternsUpIndependently) {
  // The news: prefix limits the fault to that stream, so the pattern stream of the same server
  // still connects.
  AlertServer server({"--alert-rate", "0", "--news-rate", "0", "--pattern-rate", "0", "--quiet", "--fault",
                      "news:refuse"});
  logging::Capture capture;
  Streams s(server);
  ASSERT_TRUE(wait_until([&] { return s.pattern_flag->get(); }));
  ASSERT_TRUE(s.app->wait_count("news-connection-status", 1));
  EXPECT_EQ(payloads(*s.app, "news-connection-status")[0], "false");
  EXPECT_EQ(payloads(*s.app, "pattern-connection-status")[0], "true");
  EXPECT_TRUE(capture.contains("Failed to connect to news WebSocket: HTTP error: 503"));

  server.request("POST", "/control/emit?stream=patterns&count=3");
  ASSERT_TRUE(s.app->wait_count("new-pattern", 3));
  EXPECT_TRUE(capture.contains("Received pattern: "));
  EXPECT_FALSE(s.news_flag->get());
  EXPECT_TRUE(s.pattern_flag->get());
  EXPECT_EQ(s.app->count("new-news"), 0u);
  EXPECT_TRUE(s.stop());
}

TEST(StreamConsumers, NewsMessagesPingsStatusAndBadText) {
  AlertServer server({"--alert-rate", "0", "--news-rate", "0", "--pattern-rate", "0", "--quiet"});
  logging::Capture capture;
  Streams s(server);
  ASSERT_TRUE(wait_until([&] { return s.news_flag->get(); }));
  EXPECT_TRUE(capture.contains("News WebSocket connected (status: 101 Switching Protocols)"));

  server.request("POST", "/control/emit?stream=news&count=2");
  ASSERT_TRUE(s.app->wait_count("new-news", 2));
  // rfind with position 0 tests only the start of the text. The page gets the article object
  // itself, without the type and data wrapper the server sends.
  EXPECT_EQ(payloads(*s.app, "new-news")[0].rfind(R"({"article_id":)", 0), 0u);

  // Two different pings: the first is a text message answered by a text pong, the second a
  // WebSocket control frame. The answers come back asynchronously, so the server's counters are
  // polled.
  server.request("POST", "/control/app-ping?stream=news");
  server.request("POST", "/control/ws-ping?stream=news&payload=p-1");
  ASSERT_TRUE(wait_until([&] {
    auto st = server.stats("news");
    return st.text_pongs == 1 && st.ws_pongs.size() == 1;
  }));
  // A WebSocket pong has to carry the payload of the ping it answers.
  EXPECT_EQ(server.stats("news").ws_pongs[0], "p-1");
  EXPECT_TRUE(capture.contains("News: app-level ping received, sending text pong"));
  EXPECT_TRUE(capture.contains("News: WS ping received, sending WS pong"));

  // This is a message on the open stream, not a disconnect: the flag follows what the server says,
  // and connections_opened is still 1 further down.
  server.request("POST", "/control/status?stream=news&connected=false");
  ASSERT_TRUE(wait_until([&] { return !s.news_flag->get(); }));
  // An article with only an id does not parse. It is logged and dropped without ending the
  // connection, so the count goes from 2 to 3 through the article emitted next.
  server.request("POST", "/control/send?stream=news", R"({"type":"Article","data":{"article_id":"x"}})");
  server.request("POST", "/control/emit?stream=news&count=1");
  ASSERT_TRUE(s.app->wait_count("new-news", 3));  // articles keep flowing while the flag says false
  EXPECT_TRUE(capture.contains("Failed to parse news message: "));
  server.request("POST", "/control/status?stream=news&connected=true");
  ASSERT_TRUE(wait_until([&] { return s.news_flag->get(); }));
  EXPECT_EQ(server.stats("news").connections_opened, 1u);
  EXPECT_EQ(payloads(*s.app, "news-connection-status"),
            (std::vector<std::string>{"true", "false", "true"}));

  // Shutdown while connected: a Close frame, the flag left as it is, no further event.
  ASSERT_TRUE(s.stop());
  EXPECT_TRUE(capture.contains("News consumer shutting down"));
  EXPECT_TRUE(capture.contains("Pattern consumer shutting down"));
  // The consumer can finish before the server has processed the Close frame, so this is polled.
  ASSERT_TRUE(wait_until([&] { return server.stats("news").close_frames.size() == 1; }));
  EXPECT_TRUE(s.news_flag->get());
  EXPECT_EQ(s.app->count("news-connection-status"), 3u);
}

TEST(StreamConsumers, ReconnectOrdersSwitchServerAndKey) {
  AlertServer first({"--alert-rate", "0", "--news-rate", "0", "--pattern-rate", "0", "--quiet"});
  // The second server demands a key with characters that need escaping in a URL, so a badly
  // escaped key would show up in auth_failures.
  AlertServer second({"--alert-rate", "0", "--news-rate", "0", "--pattern-rate", "0", "--quiet", "--api-key",
                      "k #&2"});
  logging::Capture capture;
  Streams s(first);
  ASSERT_TRUE(wait_until([&] { return s.news_flag->get(); }));

  // While connected: Close frame, flag false, then the normal delay; a second order (it can only be
  // delivered once the first has been taken) ends the delay at once.
  s.send(*s.news_rx, {first.ws_url("/api/ws/news"), std::nullopt});
  s.send(*s.news_rx, {second.ws_url("/api/ws/news"), std::string("k #&2")});
  ASSERT_TRUE(wait_until([&] { return second.stats("news").connections_open == 1; }));
  EXPECT_TRUE(capture.contains("News consumer: reconnect requested with new config"));
  ASSERT_TRUE(wait_until([&] { return first.stats("news").close_frames.size() == 1; }));
  EXPECT_TRUE(capture.contains("News consumer: reconnect with new config (skipping delay)"));
  // That line belongs to a delay that ran its full length; here the second order ended it early.
  EXPECT_FALSE(capture.contains("Reconnecting to news WebSocket..."));
  EXPECT_EQ(second.stats("news").auth_failures, 0u);
  EXPECT_EQ(payloads(*s.app, "news-connection-status"), (std::vector<std::string>{"true", "false", "true"}));
  // The pattern stream was not touched.
  EXPECT_EQ(first.stats("patterns").connections_opened, 1u);
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("k #&2"), std::string::npos) << line;
  EXPECT_TRUE(s.stop());
}

TEST(StreamConsumers, ServerDownRetriesAndShutdownDuringTheDelay) {
  // A server is started only to obtain a port and is gone at the end of the block, so connections
  // to that port are refused.
  int dead_port;
  {
    AlertServer server({"--quiet"});
    dead_port = server.port();
  }
  // Builds an address in the form AlertServer::ws_url gives, for a server that no longer exists.
  struct Dead {
    int port;
    std::string ws_url(std::string_view p) const { return "ws://127.0.0.1:" + std::to_string(port) + std::string(p); }
  };
  logging::Capture capture;
  test::TestRuntime runtime(2);
  auto app = std::make_shared<test::RecordingEmitter>();
  auto shutdown = core::WatchedBool::create(runtime.executor());
  auto flag = std::make_shared<gui::ConnectionFlag>(false);
  auto rx = std::make_shared<gui::WsReconnectChannel>(runtime.executor(), 1);
  auto done = asio::co_spawn(
      asio::make_strand(runtime.executor()),
      gui::start_news_consumer({Dead{dead_port}.ws_url("/api/ws/news"), std::nullopt, app, flag, rx, {}},
                               shutdown->watch()),
      asio::use_future);
  // Two failures need one full delay between them, hence the 20 seconds instead of the default
  // wait.
  ASSERT_TRUE(app->wait_count("news-connection-status", 2, 20s));
  EXPECT_EQ(payloads(*app, "news-connection-status"), (std::vector<std::string>{"false", "false"}));
  EXPECT_TRUE(capture.contains("Reconnecting to news WebSocket..."));
  // The second failure has just been reported, so the signal finds the consumer waiting to retry
  // rather than connected, and the line checked below, which belongs to the connected state, must
  // be absent.
  shutdown->set(true);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(capture.contains("News consumer shutting down"));

  // Already set at start: one line, no attempt.
  logging::Capture again;
  // The shutdown signal is still set from the first half. A fresh capture is used because the
  // first one already holds connection lines.
  auto done2 = asio::co_spawn(
      asio::make_strand(runtime.executor()),
      gui::start_news_consumer({Dead{dead_port}.ws_url("/api/ws/news"), std::nullopt, app, flag, rx, {}},
                               shutdown->watch()),
      asio::use_future);
  ASSERT_EQ(done2.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(again.contains("News consumer shutdown requested"));
  EXPECT_FALSE(again.contains("Connecting to news WebSocket"));
}

// A server that accepts the connection and never answers the upgrade holds neither the reconnect orders
// nor the stop: an order cuts the attempt short (so a second order finds the one-slot channel free), an
// attempt left alone ends after 10 seconds, and a stop during an attempt ends both consumers at once.
TEST(StreamConsumers, HalfOpenServerHoldsNeitherOrdersNorStop) {
  AlertServer server({"--alert-rate", "0", "--news-rate", "0", "--pattern-rate", "0", "--quiet", "--fault",
                      "slow=60000"});
  logging::Capture capture;
  // Counts matching lines, where contains() only tells whether there is one. The search is case
  // sensitive, so "Connecting to news" does not also count the "Reconnecting to news" lines.
  auto lines_with = [&](std::string_view text) {
    std::size_t n = 0;
    for (const auto& l : capture.lines()) n += l.find(text) != std::string::npos;
    return n;
  };
  Streams s(server);
  ASSERT_TRUE(wait_until([&] {
    return lines_with("Connecting to news WebSocket") == 1 && lines_with("Connecting to pattern WebSocket") == 1;
  }));
  // The first order fits the empty slot at once. The second can complete only when the consumer
  // has taken the first, which it must do in the middle of an unanswered handshake.
  for (int i = 0; i < 2; ++i) {
    // Both sends are started before either is waited for, and with a time limit, so a stuck
    // consumer fails the test instead of hanging it as send() would.
    auto news = asio::co_spawn(
        s.runtime.executor(),
        s.news_rx->async_send({}, gui::WsReconnectConfig{server.ws_url("/api/ws/news"), std::nullopt}, asio::use_awaitable),
        asio::use_future);
    auto pattern = asio::co_spawn(s.runtime.executor(),
                                  s.pattern_rx->async_send(
                                      {}, gui::WsReconnectConfig{server.ws_url("/api/ws/patterns"), std::nullopt},
                                      asio::use_awaitable),
                                  asio::use_future);
    ASSERT_EQ(news.wait_for(20s), std::future_status::ready) << "news order " << i;
    ASSERT_EQ(pattern.wait_for(20s), std::future_status::ready) << "pattern order " << i;
  }
  // A completed send shows only that the order is in the slot; the second log line shows that it
  // was taken too, during an attempt and not during a delay.
  EXPECT_TRUE(wait_until([&] { return lines_with("News consumer: reconnect requested with new config") == 2; }));
  EXPECT_TRUE(wait_until([&] { return lines_with("Pattern consumer: reconnect requested with new config") == 2; }));

  EXPECT_TRUE(wait_until(
      [&] {
        return capture.contains(
            "Failed to connect to news WebSocket: WebSocket handshake timed out after 10 seconds");
      },
      30s));
  EXPECT_FALSE(s.news_flag->get());
  // The next attempt (after the 5-second delay) is stopped while it waits for the upgrade.
  ASSERT_TRUE(wait_until([&] { return lines_with("Connecting to news WebSocket") == 4; }));
  EXPECT_TRUE(s.stop());
  // Only the timed-out attempt went through a full delay; the two orders led straight to a new
  // attempt.
  EXPECT_EQ(lines_with("Reconnecting to news WebSocket..."), 1u);
}
