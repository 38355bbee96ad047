// The alert supervisor with its WebSocket consumer against the local alert server.

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "alert_cache.hpp"
#include "credentials.hpp"
#include "logging.hpp"
#include "supervisor.hpp"
#include "support.hpp"
#include "ws_consumer.hpp"

namespace asio = boost::asio;
using namespace quorvane;
using namespace std::chrono_literals;
using test::AlertServer;
using test::RecordingEmitter;
using test::wait_until;

namespace {

// Payloads are compared as whole strings, so the order of the keys and the spacing matter too.
constexpr std::string_view kDisconnected = R"({"connected":false})";
constexpr std::string_view kConnected = R"({"connected":true,"protocol":"WebSocket"})";

// Counts lines, not occurrences: a line that holds the text twice adds one.
std::size_t count_lines(const logging::Capture& capture, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : capture.lines()) n += line.find(text) != std::string::npos;
  return n;
}

std::size_t count_payload(const RecordingEmitter& app, std::string_view name, std::string_view payload) {
  std::size_t n = 0;
  for (const auto& e : app.named(name)) n += e.payload == payload;
  return n;
}

// A supervisor on a test runtime, stopped at the end of the test.
struct Supervised {
  // Declared first because the members below take its executor as they are initialised, and so
  // that it is destroyed after them.
  test::TestRuntime runtime{2};
  std::shared_ptr<RecordingEmitter> app = std::make_shared<RecordingEmitter>();
  std::shared_ptr<core::WatchedBool> shutdown = core::WatchedBool::create(runtime.executor());
  std::shared_ptr<gui::SharedSettings> settings;
  std::shared_ptr<gui::AlertList> alerts = std::make_shared<gui::AlertList>();
  std::shared_ptr<core::Notifier> notify = std::make_shared<core::Notifier>(runtime.executor());
  std::shared_ptr<gui::ConnectionFlag> connected = std::make_shared<gui::ConnectionFlag>(false);
  std::shared_ptr<gui::ReconnectChannel> reconnect =
      std::make_shared<gui::ReconnectChannel>(runtime.executor(), core::kReconnectChannelCapacity);
  // Becomes ready when the start_consumer coroutine has ended, which is how stop() and the
  // destructor tell that the supervisor is finished.
  std::future<void> done;

  Supervised(std::string ws_url, std::optional<std::string> key, gui::RuntimeSettings s = gui::RuntimeSettings::defaults(),
             core::TlsOptions tls = {}) {
    settings = std::make_shared<gui::SharedSettings>(s);
    // The consumer's first target: the URL, the optional key and "ws" as the protocol. The shared
    // objects stay reachable through the members, so a test can look at them while the supervisor
    // runs.
    gui::SupervisorInputs in{runtime.executor(), app, {std::move(ws_url), std::move(key), "ws", ""},
                             settings, alerts, notify, connected, reconnect, std::move(tls)};
    // The runtime has two worker threads; the strand keeps the steps of this coroutine from
    // running at the same time on both.
    done = asio::co_spawn(asio::make_strand(runtime.executor()), gui::start_consumer(std::move(in), shutdown->watch()),
                          asio::use_future);
  }
  // Blocks the test thread until the channel has accepted the order, not until the supervisor has
  // acted on it. Tests have to wait for the effect themselves.
  void send_reconnect(gui::ReconnectConfig c) {
    asio::co_spawn(runtime.executor(), reconnect->async_send({}, std::move(c), asio::use_awaitable), asio::use_future)
        .get();
  }
  // Returns false when the supervisor has not ended within ten seconds. The future is only waited
  // on and never consumed, so the destructor can ask it again afterwards.
  bool stop() {
    shutdown->set(true);
    return done.wait_for(10s) == std::future_status::ready;
  }
  ~Supervised() {
    // Reached with the supervisor still running when a failed ASSERT returns from the test early.
    // The runtime must not be torn down before the supervisor has been told to stop.
    if (done.valid() && done.wait_for(0s) != std::future_status::ready) stop();
  }
};

}  // namespace

TEST(AlertStream, AlertsPassTheTierFilterAndAreTrimmed) {
  AlertServer server({"--alert-rate", "0", "--quiet"});
  auto s = gui::RuntimeSettings::defaults();
  // The setting is in lower case while the payloads carry capital letters, so the filter has to
  // cope with both.
  s.min_tier = "b";
  // Kept far below the 60 alerts sent, so that the list really has to be trimmed.
  s.max_alerts = 5;
  s.audio_alerts = true;
  Supervised sup(server.ws_url("/api/ws/alerts"), std::nullopt, s);
  ASSERT_TRUE(sup.app->wait_count("connection-status", 1));
  EXPECT_EQ(sup.app->named("connection-status")[0].payload, kConnected);
  EXPECT_TRUE(sup.connected->get());

  server.request("POST", "/control/emit?stream=alerts&count=60");
  ASSERT_TRUE(wait_until([&] { return server.stats("alerts").messages_sent >= 60; }));
  // Every sent alert is either emitted (tier A or B) or dropped (tier C); wait until the stream is idle.
  std::size_t last = 0;
  // Idle means two polls in a row with the same count above zero. With counts of 0, 23 and 23 the
  // first poll fails on zero, the second on the change from 0 to 23, and the third settles.
  ASSERT_TRUE(wait_until([&] {
    std::size_t now = sup.app->count("new-alert");
    bool settled = now == last && now > 0;
    last = now;
    return settled;
  }));
  auto events = sup.app->events();
  std::size_t emitted = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].name != "new-alert") continue;
    ++emitted;
    const auto& p = events[i].payload;
    ASSERT_EQ(p.find(R"("tier":"C")"), std::string::npos) << p;
    bool tier_a = p.find(R"("tier":"A")") != std::string::npos;
    // The sound event must come directly after its own alert. The bound check covers an alert that
    // is the last event recorded.
    bool audio_next = i + 1 < events.size() && events[i + 1].name == "audio-alert";
    EXPECT_EQ(tier_a, audio_next) << p;
  }
  // More than five must have been emitted, or the check of the trimmed list below would prove
  // nothing.
  EXPECT_GT(emitted, 5u);
  EXPECT_LT(emitted, 60u);  // the generated mix has tier C alerts
  auto list = gui::get_alerts(*sup.alerts);
  ASSERT_EQ(list.size(), 5u);
  // The list holds the last five emitted, newest first.
  auto news = sup.app->named("new-alert");
  // The two run in opposite directions: with 40 alerts emitted, list[0] is compared with news[39]
  // and list[4] with news[35].
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(core::alert_row_to_json(list[i]), news[news.size() - 1 - i].payload);
  EXPECT_TRUE(sup.stop());
}

TEST(AlertStream, ServerDownRetriesEvery5sAndStopsCleanly) {
  int dead_port;
  {
    // Started only to learn a port number; when the block ends the server is gone and a dial to
    // that port is refused.
    AlertServer server({"--quiet"});
    dead_port = server.port();
  }
  logging::Capture capture;
  Supervised sup("ws://127.0.0.1:" + std::to_string(dead_port) + "/api/ws/alerts", std::nullopt);
  // The second Disconnected can only come from a second attempt, so this spans at least one retry
  // wait, and 20 s leaves ample room for it.
  ASSERT_TRUE(wait_until([&] { return count_payload(*sup.app, "connection-status", kDisconnected) >= 2; }, 20s));
  EXPECT_EQ(count_payload(*sup.app, "connection-status", kConnected), 0u);
  EXPECT_GE(count_lines(capture, "Reconnecting to WebSocket..."), 1u);
  EXPECT_GE(count_lines(capture, "WebSocket error: IO error: "), 2u);
  // One Disconnected per failed attempt.
  EXPECT_LE(count_payload(*sup.app, "connection-status", kDisconnected),
            count_lines(capture, "Connecting to WebSocket: "));

  ASSERT_TRUE(sup.stop());
  EXPECT_TRUE(capture.contains("Consumer shutting down"));
  // Both counts are taken after the supervisor has ended, so any later growth would mean that
  // something is still running. The wait below is expected to fail and so takes its full 6 s.
  std::size_t attempts = count_lines(capture, "Connecting to WebSocket: ");
  std::size_t disconnects = sup.app->count("connection-status");
  // A full retry period later nothing more has happened.
  EXPECT_FALSE(wait_until([&] { return count_lines(capture, "Connecting to WebSocket: ") > attempts; }, 6s));
  EXPECT_EQ(sup.app->count("connection-status"), disconnects);
}

// A stop that meets a connection attempt, at many points of it: a refused dial (the attempt ends on its
// own while the stop is on its way) and a server that accepts the TCP connection but never answers the
// handshake (only the stop can end the attempt).
TEST(AlertStream, StopDuringAConnectionAttemptEndsItCleanly) {
  int dead_port;
  {
    AlertServer server({"--quiet"});
    dead_port = server.port();
  }
  // The delay runs from 0 to 693 microseconds in steps of 7 and then starts over (i = 99 gives
  // 693, i = 100 gives 0), so each of the 100 moments is tried 30 times.
  for (int i = 0; i < 3000; ++i) {
    Supervised sup("ws://127.0.0.1:" + std::to_string(dead_port) + "/api/ws/alerts", std::nullopt);
    std::this_thread::sleep_for(std::chrono::microseconds(7 * (i % 100)));
    ASSERT_TRUE(sup.stop()) << "stop " << i;
  }

  asio::io_context silent_io;
  // The system completes the TCP connection from the listen backlog without an accept, so the
  // client connects and then waits for a handshake reply that never comes.
  asio::ip::tcp::acceptor silent(silent_io, {asio::ip::make_address("127.0.0.1"), 0});  // listens, never accepts
  logging::Capture capture;
  Supervised sup("ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/api/ws/alerts", std::nullopt);
  ASSERT_TRUE(wait_until([&] { return capture.contains("Connecting to WebSocket: "); }));
  // Gives the attempt time to get past the TCP connection and into the handshake. No status is
  // expected yet, since the attempt has neither succeeded nor failed.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sup.app->count("connection-status"), 0u);
  ASSERT_TRUE(sup.stop());
  EXPECT_TRUE(capture.contains("Consumer shutting down"));
  // An attempt ended by the stop must not be reported as a connection error.
  EXPECT_FALSE(capture.contains("WebSocket error: "));
}

TEST(AlertStream, ReconnectOrderDuringTheRetryWaitTakesEffectAtOnce) {
  int dead_port;
  {
    AlertServer server({"--quiet"});
    dead_port = server.port();
  }
  AlertServer live({"--alert-rate", "0", "--quiet"});
  logging::Capture capture;
  Supervised sup("ws://127.0.0.1:" + std::to_string(dead_port) + "/api/ws/alerts", std::nullopt);
  // The first Disconnected marks the failed dial, after which the supervisor is in its retry wait;
  // the order has to arrive during that wait.
  ASSERT_TRUE(sup.app->wait_count("connection-status", 1));
  ASSERT_EQ(sup.app->named("connection-status")[0].payload, kDisconnected);
  sup.send_reconnect({live.ws_url("/api/ws/alerts"), std::nullopt, "QUIC", ""});  // capitals: WebSocket
  ASSERT_TRUE(wait_until([&] { return count_payload(*sup.app, "connection-status", kConnected) == 1; }));
  // In the log: the order, the new consumer, its connection, and no retry line in between.
  auto lines = capture.lines();
  // Returns lines.size() when nothing matches. A search that starts there fails as well, so the
  // single ASSERT_LT on the last result covers the whole chain of three lines and their order.
  auto find = [&](std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
  };
  std::size_t order = find("Reconnect requested, stopping current consumer", 0);
  std::size_t start = find("Starting WebSocket consumer: " + live.ws_url("/api/ws/alerts"), order);
  std::size_t connected = find("Connected via WebSocket", start);
  ASSERT_LT(connected, lines.size());
  for (std::size_t i = order; i < connected; ++i) EXPECT_EQ(lines[i].find("Reconnecting to WebSocket..."), std::string::npos);
  EXPECT_TRUE(sup.stop());
}

TEST(AlertStream, PingsAreAnsweredAndStatusMessagesFlipTheFlag) {
  AlertServer server({"--alert-rate", "0", "--quiet"});
  logging::Capture capture;
  Supervised sup(server.ws_url("/api/ws/alerts"), std::nullopt);
  ASSERT_TRUE(sup.app->wait_count("connection-status", 1));
  // Two different pings: this one is a message of the application and is answered with a text
  // message, the next is a WebSocket control frame whose pong must repeat its payload.
  server.request("POST", "/control/app-ping?stream=alerts");
  server.request("POST", "/control/ws-ping?stream=alerts&payload=hello-42");
  ASSERT_TRUE(wait_until([&] {
    auto st = server.stats("alerts");
    return st.text_pongs == 1 && !st.ws_pongs.empty();
  }));
  auto st = server.stats("alerts");
  EXPECT_EQ(st.ws_pongs, std::vector<std::string>{"hello-42"});
  // Apart from the pong, the client must not have sent any text of its own.
  EXPECT_TRUE(st.other_texts.empty());
  EXPECT_TRUE(capture.contains("Received app-level ping, sending text pong"));
  EXPECT_TRUE(capture.contains("Received WS ping, sending WS pong"));

  // The server only says that it is disconnected; the socket stays open, so the flag and the event
  // must change without a new connection.
  server.request("POST", "/control/status?stream=alerts&connected=false");
  ASSERT_TRUE(wait_until([&] { return !sup.connected->get(); }));
  EXPECT_EQ(sup.app->named("connection-status").back().payload, kDisconnected);
  server.request("POST", "/control/status?stream=alerts&connected=true");
  ASSERT_TRUE(wait_until([&] { return sup.connected->get(); }));
  EXPECT_EQ(server.stats("alerts").connections_opened, 1u);  // the transport stayed up
  EXPECT_TRUE(sup.stop());
}

TEST(AlertStream, MalformedMessagesAreDroppedCloseFramesAndDropsReconnect) {
  AlertServer server({"--alert-rate", "0", "--quiet"});
  logging::Capture capture;
  Supervised sup(server.ws_url("/api/ws/alerts"), std::nullopt);
  ASSERT_TRUE(sup.app->wait_count("connection-status", 1));

  // Three ways to fail: text that is no JSON, an alert without its fields, and a type name that
  // differs only in its capital letter.
  for (std::string bad : {"not json", R"({"type":"alert","data":{}})", R"({"type":"Ping","data":{}})"})
    server.request("POST", "/control/send?stream=alerts", bad);
  server.request("POST", "/control/send?stream=alerts&binary=1", "bytes");
  server.request("POST", "/control/emit?stream=alerts&count=1");
  ASSERT_TRUE(wait_until([&] { return count_lines(capture, "Failed to parse WebSocket message: ") == 3; }));
  EXPECT_TRUE(capture.contains(" - not json"));
  // The binary frame follows the three texts; its line may come a moment later.
  EXPECT_TRUE(wait_until([&] { return capture.contains("Received binary message (ignored)"); }));
  // Still the first connection: neither the bad texts nor the binary frame may cost the client its
  // stream.
  EXPECT_EQ(server.stats("alerts").connections_opened, 1u);

  server.request("POST", "/control/close?stream=alerts&code=4001&reason=bye");
  ASSERT_TRUE(wait_until([&] { return capture.contains("WebSocket error: Connection closed by server"); }));
  EXPECT_TRUE(capture.contains("Alert WS: received Close frame from server: 4001 bye"));
  // Both numbers are needed: two opened shows that the client came back, one open that the old
  // connection is gone.
  ASSERT_TRUE(wait_until([&] { return server.stats("alerts").connections_open == 1 &&
                                      server.stats("alerts").connections_opened == 2; }));
  EXPECT_TRUE(capture.contains("Reconnecting to WebSocket..."));

  server.request("POST", "/control/drop?stream=alerts");
  // The first Disconnected came from the Close frame above, the second comes from this drop.
  ASSERT_TRUE(wait_until([&] { return count_payload(*sup.app, "connection-status", kDisconnected) == 2; }));
  // A connection cut without a Close frame can show up as a plain end of the stream or as a read
  // error, so either line is accepted.
  EXPECT_TRUE(capture.contains("WebSocket error: WebSocket stream ended") ||
              capture.contains("WebSocket error: WebSocket receive error: "));
  ASSERT_TRUE(wait_until([&] { return server.stats("alerts").connections_opened == 3; }));

  // Shutdown while connected: a Close frame goes out and no Disconnected follows.
  ASSERT_TRUE(wait_until([&] { return count_payload(*sup.app, "connection-status", kConnected) == 3; }));
  // Taken once the third connection is reported, so that the stop meets a live stream and not an
  // attempt to connect.
  std::size_t disconnects = count_payload(*sup.app, "connection-status", kDisconnected);
  ASSERT_TRUE(sup.stop());
  ASSERT_TRUE(wait_until([&] { return server.stats("alerts").close_frames.size() == 1; }));
  EXPECT_EQ(count_payload(*sup.app, "connection-status", kDisconnected), disconnects);
}

TEST(AlertStream, ApiKeyIsSentPercentEncodedAndNeverLogged) {
  // Holds characters with a meaning of their own in a URL. Sent raw, the value would end at the
  // ampersand after four characters, and the server would refuse it.
  const std::string key = "s3cr&t #key=1";
  AlertServer server({"--alert-rate", "0", "--quiet", "--api-key", key});
  logging::Capture capture;
  {
    Supervised sup(server.ws_url("/api/ws/alerts"), key);
    ASSERT_TRUE(wait_until([&] { return count_payload(*sup.app, "connection-status", kConnected) == 1; }));
    EXPECT_EQ(server.stats("alerts").auth_failures, 0u);
    EXPECT_TRUE(sup.stop());
  }
  {
    Supervised wrong(server.ws_url("/api/ws/alerts"), std::string("wrong"));
    // At least one, because the supervisor goes on retrying with the same wrong key until it is
    // stopped.
    ASSERT_TRUE(wait_until([&] { return server.stats("alerts").auth_failures >= 1; }));
    ASSERT_TRUE(wait_until([&] { return capture.contains("WebSocket error: HTTP error: 401"); }));
    EXPECT_TRUE(wrong.stop());
  }
  auto lines = capture.lines();
  // Without this the loop below would pass on an empty log.
  ASSERT_FALSE(lines.empty());
  // With an empty base URL the result begins with "?api_key=", which is 9 characters long, so the
  // rest is the key as it goes over the wire.
  std::string encoded = gui::build_ws_url_with_auth("", key).substr(9);  // after "?api_key="
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(key), std::string::npos) << line;
    EXPECT_EQ(line.find(encoded), std::string::npos) << line;
    // Not even the name of the parameter may appear, which means the URL is logged without its
    // query.
    EXPECT_EQ(line.find("api_key"), std::string::npos) << line;
  }
  EXPECT_TRUE(capture.contains("Connecting to WebSocket: " + server.ws_url("/api/ws/alerts")));
}

TEST(AlertStream, AFloodIsHeldBackByTheBoundedChannel) {
  // 200000 alerts offered as fast as the client reads; nobody takes events from the consumer's channel.
  AlertServer server({"--alert-rate", "0", "--quiet", "--burst", "200000"});
  // The consumer is run directly, without a supervisor, so that the test alone decides when events
  // leave the channel.
  test::TestRuntime runtime(2);
  auto events = std::make_shared<core::AlertEventChannel>(runtime.executor(), core::kAlertEventChannelCapacity);
  auto shutdown = core::WatchedBool::create(runtime.executor());
  auto done = asio::co_spawn(asio::make_strand(runtime.executor()),
                             core::WebSocketConsumer::run(core::WebSocketConsumer(server.ws_url("/api/ws/alerts")),
                                                          events, shutdown->watch()),
                             asio::use_future);
  // Takes exactly n events, over several polls if the channel runs empty in between, and gives
  // false if they do not arrive in the default 20 s. The count lives outside the polled function
  // so that it carries over from one poll to the next.
  auto take = [&](std::size_t n) {
    std::size_t got = 0;
    return wait_until([&] {
      while (got < n && events->try_receive([&](boost::system::error_code, core::AlertEvent) { ++got; })) {
      }
      return got == n;
    });
  };
  // Connected, then the channel fills up to its capacity.
  ASSERT_TRUE(take(1));
  // Arriving in full, these show that the consumer refills the channel; after this nobody takes
  // events until the count has settled.
  ASSERT_TRUE(take(core::kAlertEventChannelCapacity));
  // The reader is held back: what the server managed to send is bounded by the socket buffers, far below
  // the burst, and it stops growing while the channel stays full.
  std::uint64_t sent = 0;
  // Compares each reading with the one before. The first is compared with 0, so at least two polls
  // are needed once anything has been sent.
  ASSERT_TRUE(wait_until([&] {
    std::uint64_t now = server.stats("alerts").messages_sent;
    bool stable = now == sent;
    sent = now;
    return stable;
  }, 30s));
  EXPECT_LT(sent, 100000u);
  // Taking events lets the reading go on.
  ASSERT_TRUE(take(2000));
  EXPECT_TRUE(wait_until([&] { return server.stats("alerts").messages_sent > sent; }));
  // Nobody takes events any more, so the consumer may be waiting for room in the channel when the
  // stop arrives; it still has to end within ten seconds.
  shutdown->set(true);
  core::shut_channel(*events);
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

// wss: a burst arrives whole and in order over TLS from a server whose certificate comes from a CA the
// client is told to trust; without that CA the handshake fails and no Connected is reported.
TEST(AlertStream, SecureStreamCarriesABurstAndRefusesAnUntrustedServer) {
  constexpr std::size_t kAlerts = 3000;
  // Declared before the server and the supervisors, so the certificate files are removed only
  // after these are gone.
  test::TempDir dir;
  const auto ca = test::make_test_ca(dir);
  AlertServer server({"--alert-rate", "0", "--news-rate", "0", "--quiet", "--burst", std::to_string(kAlerts),
                      "--tls-cert", (ca / "server.pem").string(), "--tls-key", (ca / "server.key").string()});
  const std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/api/ws/alerts";
  auto s = gui::RuntimeSettings::defaults();
  // An empty tier lets all alerts through, and the list has room for the whole burst, so each one
  // sent must turn up in both the events and the list.
  s.min_tier = "";
  s.max_alerts = kAlerts;
  s.audio_alerts = false;
  {
    logging::Capture capture;
    // Uses the default TLS options, which do not name the test CA; the server and the settings are
    // the same as in the second run.
    Supervised untrusted(url, std::nullopt, s);
    ASSERT_TRUE(wait_until([&] { return capture.contains("WebSocket error: TLS error: "); }));
    EXPECT_TRUE(untrusted.stop());
    EXPECT_EQ(count_payload(*untrusted.app, "connection-status", kConnected), 0u);
  }
  Supervised sup(url, std::nullopt, s, core::TlsOptions{(ca / "ca.pem").string()});
  ASSERT_TRUE(sup.app->wait_count("new-alert", kAlerts, 60s)) << sup.app->count("new-alert");
  EXPECT_EQ(count_payload(*sup.app, "connection-status", kConnected), 1u);
  // The newest alert is the burst's last; the list holds them all, newest first, as they were emitted.
  auto list = gui::get_alerts(*sup.alerts);
  auto news = sup.app->named("new-alert");
  ASSERT_EQ(list.size(), kAlerts);
  // Checks a sample of 31 rows, from 0 to 2910 in steps of 97. Row 97 of the list must equal event
  // 2902, because the list runs from the newest and the events from the oldest.
  for (std::size_t i = 0; i < kAlerts; i += 97) EXPECT_EQ(core::alert_row_to_json(list[i]), news[kAlerts - 1 - i].payload);
  EXPECT_TRUE(sup.stop());
}
