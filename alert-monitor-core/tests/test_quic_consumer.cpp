// The QUIC alert consumer against the local QUIC listener on 127.0.0.1 (in-process, system-chosen port),
// with a throw-away test CA handed to the consumer as extra trust.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging.hpp"
#include "quic_connection.hpp"
#include "quic_consumer.hpp"
#include "quic_server.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::core::AlertEvent;
using quorvane::core::QuicConnection;
using quorvane::core::QuicConsumer;
using quorvane::server::QuicServerConfig;

namespace {

// A test CA and a server certificate for localhost and 127.0.0.1, made once per run.
struct TestCerts {
  fs::path dir;
  // These are paths to PEM files inside dir, not their contents, so the directory has to stay in
  // place for as long as tests run.
  std::string ca, cert, key;
};

// The static is built by the first call and shared by later ones, so openssl runs once per
// process. If a command fails the lambda throws, the static stays unset, and the next call tries
// again.
const TestCerts& certs() {
  static const TestCerts made = [] {
    TestCerts c;
    // The process id in the name keeps test programs running at the same time from overwriting
    // each other's keys.
    c.dir = fs::temp_directory_path() / fmt::format("quic-test-ca-{}", ::getpid());
    fs::create_directories(c.dir);
    const std::string d = c.dir.string();
    const std::string script = fmt::format(
        "cd '{0}' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj '/CN=Quorvane Test CA' && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=localhost' && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf",
        d);
    if (std::system((script + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("openssl failed");
    c.ca = d + "/ca.pem";
    c.cert = d + "/server.pem";
    c.key = d + "/server.key";
    return c;
  }();
  return made;
}

// Doubled braces are fmt's escape for a single one, so the closing "}}}}" yields two. The symbol
// is pasted in unescaped and must therefore need no JSON escaping. It is also what tells messages
// apart: alert_message("AAPL") ends up as "Alert:AAPL" in events_seen_.
std::string alert_message(const std::string& symbol) {
  return fmt::format(
      R"({{"type":"Alert","data":{{"timestamp":"2025-03-04T09:31:05Z","symbol":"{}","alert_type":"hod_break",)"
      R"("alert_type_code":"H","alert_type_display":"HOD Break","price":12.5,"move_amount":0.5,"move_percent":4.2,)"
      R"("volume":120000,"volume_display":"120K","volume_ratio":3.5,"tier":"A","tier_display":"A",)"
      R"("details":"new high","recommendation":"TAKE","confidence_score":0.8,"reasoning":["volume"]}}}})",
      symbol);
}

// Here "data" comes before "type", the reverse of alert_message, so the consumer has to cope with
// either member order.
std::string news_message(const std::string& symbol) {
  return fmt::format(
      R"({{"data":{{"symbol":"{}","timestamp":"2025-03-04T09:31:05Z","has_breaking_news":true,"articles":[],)"
      R"("lookback_minutes":30,"keywords":["fda"]}},"type":"NewsContext"}})",
      symbol);
}

// The consumer turns this message into a Disconnected event although the QUIC connection itself
// stays up, so a test that sends it must expect one without a reconnect.
constexpr const char* kStatusDown = R"({"type":"Status","data":{"connected":false}})";

// Runs the io_context on two threads, the listener, one consumer and a collector of its events.
class QuicConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // work_ keeps run() from returning while nothing is queued yet, so the threads can start
    // before any server or consumer exists. With two of them, handlers run beside each other and
    // beside the test body, which is why the results are guarded by mutex_.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // The consumer goes first because stop_consumer waits for its coroutine to end, and that needs
    // the io threads still running. The threads are joined last, before any member they use is
    // destroyed; destroying a joinable std::thread would terminate the program.
    stop_consumer();
    if (server_) server_->stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Starts the listener; `messages` are sent in order on every authenticated connection.
  void start_server(std::vector<std::string> messages, std::function<void(QuicServerConfig&)> tweak = {}) {
    QuicServerConfig cfg;
    cfg.cert_file = certs().cert;
    cfg.key_file = certs().key;
    cfg.ping_interval = 200ms;
    // The lambda owns the messages, so they outlive this call. The index counts from 0 and an
    // index past the end gives nullopt: with two messages, 0 and 1 return text and 2 returns
    // nothing.
    cfg.message_source = [messages = std::move(messages)](std::uint64_t i) -> std::optional<std::string> {
      if (i < messages.size()) return messages[i];
      return std::nullopt;
    };
    // The tweak runs after the defaults are set, so a test can override any of them, such as the
    // key, the faults or the timeouts. An empty std::function has to be skipped, since calling it
    // throws.
    if (tweak) tweak(cfg);
    server_ = quorvane::server::start_quic_server(io_, std::move(cfg));
  }

  // The port is known once the listener exists, so start_server must have run before this is
  // called.
  std::string url() const { return fmt::format("quic://127.0.0.1:{}", server_->port()); }

  // Each call builds a new channel, shutdown flag and consumer. An earlier consumer must have
  // finished by then, because the assignment to consumer_ destroys the object that its run()
  // coroutine belongs to.
  void start_consumer(std::string url, std::optional<std::string> key, bool trust_test_ca = true) {
    events_ = std::make_shared<quorvane::core::AlertEventChannel>(io_, 512);
    shutdown_ = quorvane::core::WatchedBool::create(io_.get_executor());
    // Without the test CA the listener's certificate has no trusted issuer, which is how the
    // "untrusted certificate" case gets its failure.
    consumer_ = std::make_unique<QuicConsumer>(std::move(url), std::move(key),
                                               trust_test_ca ? std::optional(certs().ca) : std::nullopt);
    // The handler runs on an io thread once run() is over, whether it returned or threw, while the
    // test thread polls finished(). That is why the flag is set under the mutex.
    asio::co_spawn(io_, consumer_->run(events_, shutdown_->watch()), [this](std::exception_ptr) {
      std::lock_guard lock(mutex_);
      finished_ = true;
    });
    // The collector holds its own reference to the channel, so it can finish with it even after
    // events_ has been replaced.
    asio::co_spawn(io_, collect(events_), asio::detached);
  }

  void stop_consumer() {
    // A null shutdown_ means that no consumer is active. This makes a second call harmless, as
    // when TearDown follows next_round.
    if (!shutdown_) return;
    shutdown_->set(true);
    // An EXPECT rather than an ASSERT, so the channel is still shut and the flag released when the
    // consumer fails to stop in time.
    EXPECT_TRUE(wait_until([&] { return finished(); })) << "consumer did not stop";
    // The channel is shut after the consumer has ended, so it cannot lose events still being sent.
    // Shutting it makes the pending receive in collect fail, which ends that coroutine.
    quorvane::core::shut_channel(*events_);
    shutdown_.reset();
  }

  asio::awaitable<void> collect(std::shared_ptr<quorvane::core::AlertEventChannel> ch) {
    for (;;) {
      boost::system::error_code ec;
      // redirect_error delivers a failed receive in ec instead of as an exception, so a shut
      // channel is the ordinary way out of the loop.
      AlertEvent ev = co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // The lock is taken after the co_await has resumed and is released at the end of the
      // iteration, so it is not held while the coroutine is suspended.
      std::lock_guard lock(mutex_);
      events_seen_.push_back(describe(ev));
    }
  }

  // Events are reduced to a short string so that tests can compare whole sequences. Of an alert or
  // news item just the symbol is kept, so other fields are not checked through here.
  static std::string describe(const AlertEvent& ev) {
    switch (ev.kind) {
      case AlertEvent::Kind::Alert:
        return "Alert:" + ev.row()->symbol;
      case AlertEvent::Kind::NewsContext:
        return "News:" + ev.context()->symbol;
      case AlertEvent::Kind::Connected:
        return "Connected";
      case AlertEvent::Kind::Disconnected:
        return "Disconnected";
    }
    return "?";
  }

  // Polls `pred` for at most `limit`.
  static bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    // The steady clock is unaffected by changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline counts a condition that came true during the final 20 ms
    // sleep.
    return pred();
  }

  bool finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  // Ends the current consumer and listener so a test can start another pair.
  void next_round() {
    stop_consumer();
    // Tests that use just a consumer leave server_ null.
    if (server_) server_->stop();
    server_.reset();
    // The lock must come after stop_consumer, which takes the same non-recursive mutex through
    // finished(); holding it earlier would deadlock.
    std::lock_guard lock(mutex_);
    events_seen_.clear();
    // Were this left true, the next stop_consumer would take the new consumer for finished at once
    // and shut its channel while it was still running.
    finished_ = false;
  }

  // Returns a copy, so the caller can compare or print the list without holding the lock.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return events_seen_;
  }
  std::size_t count_seen(const std::string& what) {
    auto all = seen();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), what));
  }

  // Members are destroyed in reverse order, so the capture, declared first, outlives everything
  // that might still log.
  quorvane::logging::Capture capture_;
  // Declared before the guard, server, consumer and channel that are built on it, so that it is
  // destroyed after them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<quorvane::server::QuicServer> server_;
  std::unique_ptr<QuicConsumer> consumer_;
  std::shared_ptr<quorvane::core::AlertEventChannel> events_;
  std::shared_ptr<quorvane::core::WatchedBool> shutdown_;
  std::mutex mutex_;
  std::vector<std::string> events_seen_;
  bool finished_ = false;
};

TEST_F(QuicConsumerTest, DeliversMessagesAnswersPingsAndClosesOnShutdown) {
  // The raw string holds a quote and a backslash, the two characters that would break the JSON
  // auth line if they were copied in unescaped.
  const std::string key = R"(se"cr\et-key)";
  // Of these five messages the fourth, with a lower-case type and no data, fails to parse and
  // gives a log line but no event.
  start_server({alert_message("AAPL"), news_message("TSLA"), kStatusDown, "{\"type\":\"alert\"}",
                alert_message("MSFT")},
               [&](QuicServerConfig& c) { c.api_key = key; });
  start_consumer(url(), key);

  // Five entries are expected: Connected plus the four messages that parse.
  ASSERT_TRUE(wait_until([&] { return seen().size() >= 5; })) << fmt::format("{}", fmt::join(seen(), ","));
  EXPECT_EQ(seen(), (std::vector<std::string>{"Connected", "Alert:AAPL", "News:TSLA", "Disconnected", "Alert:MSFT"}));
  ASSERT_TRUE(wait_until([&] { return server_->stats().pongs >= 1; }));

  EXPECT_TRUE(capture_.contains(fmt::format("QUIC alerts: connected to 127.0.0.1:{}", server_->port())));
  EXPECT_TRUE(capture_.contains("QUIC alerts: authenticated"));
  EXPECT_TRUE(capture_.contains("QUIC alert: received NewsContext for TSLA"));
  EXPECT_TRUE(capture_.contains("QUIC alert: status connected=false"));
  EXPECT_TRUE(capture_.contains("QUIC alert: failed to parse message: "));
  EXPECT_TRUE(capture_.contains(" - {\"type\":\"alert\"}"));

  stop_consumer();
  EXPECT_TRUE(capture_.contains("QUIC alerts: shutdown signal"));
  // The close reaches the server some time after the consumer has ended, so the reasons are polled
  // for before they are compared.
  ASSERT_TRUE(wait_until([&] { return !server_->stats().close_reasons.empty(); }));
  EXPECT_EQ(server_->stats().close_reasons, (std::vector<std::string>{"0:shutdown"}));
  // The key reached the server intact (quotes and backslash escaped in the auth line) ...
  EXPECT_EQ(server_->stats().auth_keys, (std::vector<std::string>{key}));
  EXPECT_EQ(server_->stats().connections, 1u);
  // ... and never a log line.
  for (const auto& line : capture_.lines()) EXPECT_EQ(line.find("cr\\et"), std::string::npos) << line;
}

// A burst far beyond the 100 streams the consumer lets the server have open at once: the consumer must
// hand back stream credit as it finishes each stream, so every message arrives, in order, on the one
// connection.
TEST_F(QuicConsumerTest, BurstBeyondTheStreamLimitArrivesWholeAndInOrder) {
  constexpr std::size_t kBurst = 3000;
  std::vector<std::string> messages;
  std::vector<std::string> expected{"Connected"};
  for (std::size_t i = 0; i < kBurst; ++i) {
    const std::string symbol = fmt::format("S{}", i);
    // One message in 500 is news, at i = 250, 750 and so on up to 2750, six in all. Mixing the
    // kinds lets the comparison catch reordering between them as well as within one kind.
    if (i % 500 == 250) {
      messages.push_back(news_message(symbol));
      expected.push_back("News:" + symbol);
    } else {
      messages.push_back(alert_message(symbol));
      expected.push_back("Alert:" + symbol);
    }
  }
  start_server(std::move(messages));
  start_consumer(url(), std::nullopt);

  // expected holds 3001 entries, the burst plus Connected, which is why the failure text subtracts
  // one.
  ASSERT_TRUE(wait_until([&] { return seen().size() >= expected.size(); }, 60s))
      << seen().size() - 1 << " of " << kBurst << " messages arrived";
  // Comparing the whole list catches lost, repeated and reordered messages alike.
  EXPECT_EQ(seen(), expected);
  EXPECT_EQ(server_->stats().connections, 1u);
  EXPECT_EQ(server_->stats().messages_sent, kBurst);
  EXPECT_FALSE(capture_.contains("QUIC alert error"));
  // Every finished stream is let go by the library on both ends, not kept for the connection's life
  // (a library that never closed the peer's unidirectional streams held one per message).
  EXPECT_TRUE(wait_until([] { return QuicConnection::library_streams() < 50; }, 10s))
      << QuicConnection::library_streams() << " streams still held after " << kBurst << " messages";
}

// The certificate also names DNS:localhost, so verification succeeds for a host name as it does
// for the address.
TEST_F(QuicConsumerTest, LocalhostGoesThroughTheResolver) {
  start_server({alert_message("AMD")});
  start_consumer(fmt::format("quic://localhost:{}", server_->port()), std::nullopt);
  ASSERT_TRUE(wait_until([&] { return count_seen("Alert:AMD") == 1; }));
  EXPECT_EQ(server_->stats().auth_keys, (std::vector<std::string>{""}));
}

// Faults on one stream: the stream is dropped, the connection stays up and later messages arrive.
TEST_F(QuicConsumerTest, BadStreamsAreDroppedAndTheConnectionKept) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; their
    // auto& parameter takes its type from this signature.
    void (*set)(quorvane::server::QuicFaults&);
    const char* log;  // expected line, or nullptr for none
  };
  const Case cases[] = {
      {"length 1000001", [](auto& f) { f.oversized_length = true; }, "QUIC alert: payload too large: 1000001 bytes"},
      {"ends after 3 bytes", [](auto& f) { f.truncated_stream = true; }, nullptr},
      {"invalid UTF-8", [](auto& f) { f.invalid_utf8 = true; },
       "QUIC alert: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate capture for each case keeps lines logged in an earlier round from satisfying or
    // failing the checks of this one.
    quorvane::logging::Capture capture;
    start_server({alert_message("NVDA")}, [&](QuicServerConfig& cfg) { c.set(cfg.faults); });
    start_consumer(url(), std::nullopt);
    // The good message arriving shows that the consumer went on accepting streams, and a
    // connection count of 1 shows that it did so without reconnecting.
    ASSERT_TRUE(wait_until([&] { return count_seen("Alert:NVDA") == 1; }));
    EXPECT_EQ(server_->stats().connections, 1u);
    if (c.log) EXPECT_TRUE(capture.contains(c.log));
    for (const auto& line : capture.lines()) {
      EXPECT_EQ(line.find("QUIC alert error"), std::string::npos) << line;
      // "QUIC alerts: connected" does not match this pattern because of its "s", so ordinary
      // progress lines are allowed and just the per-message complaints are ruled out.
      if (!c.log) EXPECT_EQ(line.find("QUIC alert: "), std::string::npos) << line;
    }
    next_round();
  }
}

TEST_F(QuicConsumerTest, TwoMessagesOnOneStreamOnlyTheFirstIsRead) {
  // ONE and TWO share the first stream and THREE gets the next. The consumer takes one message
  // from a stream, so TWO is dropped without harm to the connection.
  start_server({alert_message("ONE"), alert_message("TWO"), alert_message("THREE")},
               [](QuicServerConfig& c) { c.faults.two_messages_per_stream = true; });
  start_consumer(url(), std::nullopt);
  ASSERT_TRUE(wait_until([&] { return count_seen("Alert:THREE") == 1; }));
  EXPECT_EQ(seen(), (std::vector<std::string>{"Connected", "Alert:ONE", "Alert:THREE"}));
}

// Failures of the connection itself: logged, Disconnected reported, and a new attempt 5 seconds later.
TEST_F(QuicConsumerTest, FailedConnectionsAreReportedAndRetried) {
  struct Case {
    const char* name;
    void (*set)(QuicServerConfig&);
    std::optional<std::string> key;
    bool trust;
    // The check is a substring search, so an entry may stop short where the rest of the text is of
    // no interest.
    const char* error;  // the start of the text after "QUIC alert error: "
  };
  const Case cases[] = {
      {"wrong key", [](auto& c) { c.api_key = "right"; }, "wrong", true,
       "QUIC auth failed: {\"status\":\"error\",\"message\":\"invalid api key\"}"},
      {"refusing reply", [](auto& c) { c.faults.refuse_auth = true; }, std::nullopt, true, "QUIC auth failed: "},
      {"reply too long", [](auto& c) { c.faults.oversized_reply = true; }, std::nullopt, true, "Response too large"},
      {"untrusted certificate", [](auto&) {}, std::nullopt, false, "certificate verification failed"},
      {"wrong ALPN", [](auto& c) { c.faults.wrong_alpn = true; }, std::nullopt, true, "connection closed by peer"},
      {"silent server", [](auto& c) {
         c.faults.silent = true;
         // The shortened idle timeout makes the silent connection time out well inside the 40
         // seconds allowed below.
         c.idle_timeout = 1500ms;
       }, std::nullopt, true, "QUIC uni stream error: connection timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorvane::logging::Capture capture;
    start_server({alert_message("X")}, c.set);
    start_consumer(url(), c.key, c.trust);
    // A second attempt after the 5-second wait.
    ASSERT_TRUE(wait_until([&] { return server_->stats().connections >= 2; }, 40s));
    EXPECT_EQ(count_seen("Alert:X"), 0u);
    // At least one rather than exactly one, since the second attempt may already have failed by
    // the time this is read.
    EXPECT_GE(count_seen("Disconnected"), 1u);
    EXPECT_TRUE(capture.contains(std::string("QUIC alert error: ") + c.error));
    EXPECT_TRUE(capture.contains("Reconnecting to QUIC alerts..."));
    // The conversion to std::string compares the text; == on two const char* would compare
    // addresses.
    if (std::string(c.name) == "silent server") {
      EXPECT_TRUE(capture.contains("QUIC alert: uni stream accept error: connection timed out"));
    }
    next_round();
  }
}

TEST_F(QuicConsumerTest, UrlErrorsAreLoggedAndRetried) {
  // The bracketed IPv6 URL is one that parse_quic_url accepts, so its error comes from a later
  // step than parsing, unlike the other three.
  const std::pair<const char*, const char*> cases[] = {
      {"ws://alerts.example:4433", "QUIC URL must start with quic://"},
      {"quic://alerts.example", "QUIC URL must include port: alerts.example"},
      {"quic://alerts.example:99999", "Invalid port '99999': number too large to fit in target type"},
      {"quic://[::1]:4433", "invalid remote address: [::1]:4433"},
  };
  for (const auto& [u, error] : cases) {
    SCOPED_TRACE(u);
    quorvane::logging::Capture capture;
    start_consumer(u, "k");
    ASSERT_TRUE(wait_until([&] { return count_seen("Disconnected") >= 1; }));
    EXPECT_TRUE(capture.contains(std::string("QUIC alert error: ") + error));
    EXPECT_EQ(count_seen("Connected"), 0u);
    next_round();
  }
}

TEST_F(QuicConsumerTest, ShutdownDuringTheRetryWaitEndsAtOnce) {
  // A URL without a port fails in parsing, so the consumer enters its retry wait quickly and needs
  // no server.
  start_consumer("quic://alerts.example", std::nullopt);
  ASSERT_TRUE(wait_until([&] { return count_seen("Disconnected") == 1; }));
  shutdown_->set(true);
  // The 20-second limit is longer than the 5-second retry wait, so passing here does not prove a
  // prompt stop; the two log checks below do.
  ASSERT_TRUE(wait_until([&] { return finished(); }));
  // Ended from inside the wait, not by the next round's check.
  EXPECT_FALSE(capture_.contains("Reconnecting to QUIC alerts..."));
  EXPECT_FALSE(capture_.contains("Shutdown requested, stopping QUIC alert consumer"));
}

}  // namespace

namespace {

// A stop (or a reconnect order, which stops the running consumer) cuts every wait of a connection short:
// the handshake with a peer that never answers, the authentication reply that never comes and a stream
// that stalls in the middle of its payload. The consumer ends at once, without an error line and without
// reporting a loss.
TEST_F(QuicConsumerTest, StopCutsEveryWaitShort) {
  // A bound UDP socket that nobody reads from. The consumer's first packet stays queued in it, so
  // available() > 0 shows that the handshake has begun, and no answer will ever come.
  asio::ip::udp::socket hole(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  struct Case {
    const char* stage;
    // std::function is needed here, unlike in the tables above, because these lambdas capture the
    // fixture and the socket.
    std::function<void()> start;
    std::function<bool()> reached;
  };
  const Case cases[] = {
      {"handshake",
       [&] { start_consumer(fmt::format("quic://127.0.0.1:{}", hole.local_endpoint().port()), std::nullopt); },
       [&] { return hole.available() > 0; }},
      {"auth reply",
       [&] {
         start_server({}, [](QuicServerConfig& c) { c.faults.no_auth_reply = true; });
         start_consumer(url(), std::nullopt);
       },
       [&] { return server_->stats().auth_keys.size() == 1; }},
      {"stream read",
       [&] {
         // Connected is reported before the stalled message is complete, so it marks the stage as
         // reached, and the pause below gives the stream time to stall.
         start_server({alert_message("LATE")}, [](QuicServerConfig& c) { c.faults.stalled_stream = true; });
         start_consumer(url(), std::nullopt);
       },
       [&] { return count_seen("Connected") == 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    c.start();
    ASSERT_TRUE(wait_until(c.reached));
    std::this_thread::sleep_for(300ms);  // lets the consumer settle into its wait
    // The flag is set directly so that the checks run before next_round clears the events. The
    // later stop_consumer sets it again and finds the consumer already finished.
    shutdown_->set(true);
    EXPECT_TRUE(wait_until([&] { return finished(); }));
    // This looks at the fixture's capture, which spans all the stages, so an error line from an
    // earlier stage would fail here too.
    EXPECT_FALSE(capture_.contains("QUIC alert error")) << "a stray error after the stop";
    EXPECT_EQ(count_seen("Disconnected"), 0u);
    EXPECT_EQ(count_seen("Alert:LATE"), 0u);
    next_round();
  }
}

}  // namespace
