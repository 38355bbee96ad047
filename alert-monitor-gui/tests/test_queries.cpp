// The HTTP queries against a small loopback responder that records each request and answers from a table.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "../../alert-monitor-core/tests/scoped_locale.hpp"
#include "app_state.hpp"
#include "commands.hpp"
#include "formatter.hpp"
#include "http_client.hpp"
#include "logging.hpp"
#include "queries.hpp"

namespace qg = quorvane::gui;
using namespace std::chrono_literals;

namespace {

// One parsed request as it came over the wire. With lower-case names a header can be looked up
// whatever case the client used; if a header is repeated, the last value stays.
struct Recorded {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct Reply {
  // BeforeHead sends nothing at all, while InBody sends the head and the given body but announces
  // more bytes than follow. The two let a test time out in either phase of a response.
  enum class Stall { None, BeforeHead, InBody };
  // None is the enum's zero value, so the {} that the redirect replies pass for stall means no
  // stall.
  Reply(int status = 200, std::string body = "[]", Stall stall = Stall::None, std::string location = {})
      : status(status), body(std::move(body)), stall(stall), location(std::move(location)) {}
  int status;
  std::string body;
  Stall stall;
  std::string location;  // a "Location" header when not empty
};

// Each connection on a thread of its own, "Connection: close". Stalled answers wait until the client gives
// up or the server is stopped.
class TestServer {
 public:
  // Port 0 lets the system choose a free port, which getsockname reads back for base(). Listening
  // starts before the constructor returns, so an early connection waits in the queue until the
  // thread accepts it.
  explicit TestServer(std::function<Reply(const Recorded&)> handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the constructor body, after every member is initialized, including those declared
    // below thread_ that run() uses.
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: set the flag, join the accepting thread so that connections_ can no longer
  // grow, then join the connection threads, and close the listening socket last. Stalled
  // connections notice the flag within about 50 ms; one waiting for request bytes can take up to
  // its 5 second receive timeout.
  ~TestServer() {
    {
      // The lock is released before the joins, because the threads being joined take the same
      // mutex in stopped().
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    thread_.join();
    for (auto& t : connections_) t.join();
    close(fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy, so a test can go through the list while connection threads still add to it.
  std::vector<Recorded> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // An empty list fails the test but still returns an empty record, so back() is not called on
  // nothing.
  Recorded last() {
    auto all = requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? Recorded{} : all.back();
  }

 private:
  void run() {
    for (int round = 0; round < 6000 && !stopped(); ++round) {  // at most ~5 minutes
      pollfd p{fd_, POLLIN, 0};
      // The short wait lets the loop look at the stop flag about every 50 ms; a blocking accept
      // would keep the destructor waiting for a client.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Without a limit, a client that connects and sends nothing would hold its thread in recv,
      // and the destructor's join with it.
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // The descriptor is captured by value, as c belongs to this round of the loop only. Closing
      // here, after serve, covers each of its early returns.
      connections_.emplace_back([this, c] {
        serve(c);
        close(c);
      });
    }
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stop_;
  }
  // Holds a stalled answer until the client hangs up (or at most 10 seconds, or until stopped).
  void wait_for_hang_up(int c) {
    for (int round = 0; round < 200 && !stopped(); ++round) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char b;
      // Readable with zero bytes means that the client closed, and an error also ends the wait. A
      // byte that does arrive is thrown away and the wait goes on.
      if (recv(c, &b, 1, MSG_DONTWAIT) <= 0) return;
    }
  }
  // Handles one request: read the head, parse it, read the body, record the request, ask the
  // handler, then send or stall. A connection that ends before its head is complete leaves no
  // record and gets no answer.
  void serve(int c) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    // The blank line may be split over two reads, so the collected text is searched again each
    // time. The size limit ends the loop for a head that never finishes.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos && data.size() < 65536) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    if (head_end == std::string::npos) return;
    Recorded r;
    std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    // The target lies between the first and the last space. For "GET /api/news?limit=5 HTTP/1.1"
    // these are at 3 and 21, so 17 characters are taken.
    std::size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
    r.method = request_line.substr(0, sp1);
    r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (std::size_t pos = line_end + 2; pos < head.size();) {
      std::size_t end = head.find("\r\n", pos);
      // The head was cut before its closing blank line, so the last header has no line break of
      // its own and runs to the end of the text.
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // HTTP header names are case-insensitive, so one spelling is stored and the tests look up
        // names such as "x-api-key".
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        // Skips the spaces after the colon; a header with nothing else after it is stored as an
        // empty string.
        std::size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = end + 2;
    }
    // A request without Content-Length, such as a plain GET, is taken to have no body; waiting for
    // one would stall until the receive timeout.
    std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    // The reads for the head may already have picked up the start of the body, so those bytes come
    // first and the loop fetches only what is still missing.
    r.body = data.substr(head_end + 4);
    while (r.body.size() < length && r.body.size() < 65536) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs and before anything is sent. A test whose query has
      // returned therefore finds it in last(), and a request that is then stalled is counted as
      // well.
      requests_.push_back(r);
    }
    // Called without the lock and on the connection's thread, so handlers can run at the same
    // time. The tests change the strings their handlers capture only between queries.
    Reply reply = handler_(r);
    if (reply.stall == Reply::Stall::BeforeHead) return wait_for_hang_up(c);
    // An InBody stall announces 100 bytes too many: for the body "[1," of 3 bytes the head says
    // 103, and the client goes on waiting for the rest.
    std::size_t declared = reply.body.size() + (reply.stall == Reply::Stall::InBody ? 100 : 0);
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\nContent-Type: application/json\r\n" +
        (reply.location.empty() ? std::string() : "Location: " + reply.location + "\r\n") +
        "Content-Length: " + std::to_string(declared) + "\r\nConnection: close\r\n\r\n" + reply.body;
    // The client may hang up in the middle of a large body, as in the test of the size limit;
    // MSG_NOSIGNAL keeps that from ending the test program with SIGPIPE.
    send(c, out.data(), out.size(), MSG_NOSIGNAL);
    if (reply.stall == Reply::Stall::InBody) wait_for_hang_up(c);
  }

  std::function<Reply(const Recorded&)> handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // This lets the vector do without the mutex: the destructor reads it only after the accepting
  // thread has been joined.
  std::vector<std::thread> connections_;  // touched by the accepting thread only, then joined
  std::mutex mu_;
  bool stop_ = false;
  std::vector<Recorded> requests_;
};

// The default key is a recognizable word, so a test can search the captured log for it. Passing
// nullopt gives a context without a key.
qg::QueryContext context(const TestServer& server, std::optional<std::string> key = "test-key") {
  qg::QueryContext ctx;
  ctx.base = server.base();
  ctx.api_key = std::move(key);
  return ctx;
}

Reply ok(std::string body) { return Reply{200, std::move(body)}; }

// Runs one query to its end on an io_context of its own.
qg::QueryResult run(boost::asio::awaitable<qg::QueryResult> query) {
  // The query is finished before this function returns, so temporaries in the caller's argument
  // expression live long enough for the coroutine. The capture of out by reference holds for the
  // same reason.
  boost::asio::io_context io;
  std::optional<qg::QueryResult> out;
  boost::asio::co_spawn(io, std::move(query), [&](std::exception_ptr e, qg::QueryResult r) {
    // An exception becomes a failed result with a text that none of the tests expects, so it shows
    // up in the failing comparison.
    out = e ? qg::QueryResult::failure("<exception>") : std::move(r);
  });
  io.run();
  // If the context ran out of work without the handler being called, the query reports failure
  // instead of reading an empty optional.
  return out ? std::move(*out) : qg::QueryResult::failure("<not finished>");
}

}  // namespace

TEST(Queries, RequestTargetsAndDefaults) {
  TestServer server([](const Recorded&) { return ok(R"({"any":[1,2]})"); });
  auto ctx = context(server);
  // Set to 5 to show that the per-symbol queries ignore it: their defaults stay at 50 per page and
  // 500 candles.
  ctx.startup_news_limit = 5;
  struct Case {
    std::function<qg::QueryResult()> call;
    const char* target;
  };
  // A missing argument gets the default, but a given number goes through unchecked, as the -1
  // shows.
  const Case cases[] = {
      {[&] { return run(qg::fetch_symbol_alerts(ctx, "aapl", std::nullopt, std::nullopt)); },
       "/api/symbols/AAPL/alerts?page=1&per_page=50"},
      {[&] { return run(qg::fetch_symbol_alerts(ctx, "msft", 3, -1)); },
       "/api/symbols/MSFT/alerts?page=3&per_page=-1"},
      {[&] { return run(qg::fetch_symbol_news(ctx, "aapl", std::nullopt, std::nullopt)); },
       "/api/symbols/AAPL/news?page=1&per_page=50"},
      {[&] { return run(qg::fetch_symbol_profile(ctx, "brk.b")); }, "/api/symbols/BRK.B/profile"},
      {[&] { return run(qg::fetch_candles(ctx, "msft", std::nullopt, std::nullopt)); },
       "/api/candles/MSFT?timeframe=5s&limit=500"},
      {[&] { return run(qg::fetch_candles(ctx, "X", "D", 1000)); }, "/api/candles/X?timeframe=D&limit=1000"},
      // Values that would add path segments, parameters or a fragment are percent-encoded.
      {[&] { return run(qg::fetch_symbol_profile(ctx, "../admin?x=1#f")); },
       "/api/symbols/..%2FADMIN%3FX%3D1%23F/profile"},
      {[&] { return run(qg::fetch_candles(ctx, "a b", "1m&limit=9", 7)); },
       "/api/candles/A%20B?timeframe=1m%26limit%3D9&limit=7"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_TRUE(r) << c.target << ": " << r.error;
    EXPECT_EQ(*r.value, R"({"any":[1,2]})") << "passed through unchanged";
    // Compared with the target as the server received it, so encoding done anywhere on the way is
    // included. The "../admin?x=1#f" case shows the letters upper-cased and the slash, "?", "="
    // and "#" escaped, while the dots stay.
    EXPECT_EQ(server.last().target, c.target);
    EXPECT_EQ(server.last().method, "GET");
  }
}

// GTK sets the process locale from the environment; a Turkish one must not turn the "i" of a symbol into a
// dotted capital I in the address.
TEST(Queries, SymbolsAreUpperCasedInAsciiUnderATurkishLocale) {
  TestServer server([](const Recorded&) { return ok("{}"); });
  auto ctx = context(server);
  quorvane::testing::ScopedTurkishLocale turkish;
  // Under any other locale the checks below would pass without testing anything, so the test is
  // skipped instead.
  if (!turkish.active()) GTEST_SKIP() << "no Turkish locale and no localedef on this machine";
  // Both symbols contain an "i", the letter that Turkish rules would upper-case differently.
  ASSERT_TRUE(run(qg::fetch_symbol_profile(ctx, "nio")));
  EXPECT_EQ(server.last().target, "/api/symbols/NIO/profile");
  ASSERT_TRUE(run(qg::fetch_candles(ctx, "tiny", "D", 5)));
  EXPECT_EQ(server.last().target, "/api/candles/TINY?timeframe=D&limit=5");
}

TEST(Queries, NewsTargetsAndLogLines) {
  TestServer server([](const Recorded&) { return ok("[]"); });
  auto ctx = context(server);
  ctx.startup_news_limit = 5;
  quorvane::logging::Capture cap;

  // Without an argument the limit for recent news comes from startup_news_limit, here 5.
  ASSERT_TRUE(run(qg::fetch_recent_news(ctx, std::nullopt)));
  EXPECT_EQ(server.last().target, "/api/news/recent?limit=5");
  EXPECT_TRUE(cap.contains("Fetching recent news from: " + server.base() + "/api/news/recent?limit=5"));
  EXPECT_TRUE(cap.contains("Fetched 0 recent news articles"));

  // The same context gives limit 50 here, so startup_news_limit applies to recent news only. The
  // symbols keep their case, unlike those in the per-symbol addresses: "tsla" stays lower-case.
  ASSERT_TRUE(run(qg::fetch_news_for_symbols(ctx, {"AAPL", "tsla"}, std::nullopt)));
  EXPECT_EQ(server.last().target, "/api/news?symbols=AAPL,tsla&limit=50");
  EXPECT_TRUE(cap.contains("Fetching news for symbols: AAPL,tsla from: " + server.base() +
                           "/api/news?symbols=AAPL,tsla&limit=50"));
  EXPECT_TRUE(cap.contains("Fetched 0 news articles for AAPL,tsla"));

  ASSERT_TRUE(run(qg::fetch_news_for_symbols(ctx, {}, 3)));
  // An empty list still sends the request, with an empty symbols parameter.
  EXPECT_EQ(server.last().target, "/api/news?symbols=&limit=3");
  // Each symbol is encoded before the list is joined. The comma inside "B,C" becomes %2C, while
  // the comma between the two symbols stays a separator.
  ASSERT_TRUE(run(qg::fetch_news_for_symbols(ctx, {"A&limit=1", "B,C"}, std::nullopt)));
  EXPECT_EQ(server.last().target, "/api/news?symbols=A%26limit%3D1,B%2CC&limit=50");

  // The capture began before the first query, so this covers the log lines of all four.
  EXPECT_FALSE(cap.contains("test-key")) << "the key never appears in a log line";
}

TEST(Queries, ApiKeyHeaderRule) {
  TestServer server([](const Recorded& r) {
    // Status 200 is given only when the header arrived, so a successful query is itself proof that
    // the key was sent.
    return r.headers.count("x-api-key") ? ok("{}") : Reply{401, ""};
  });
  {
    auto r = run(qg::fetch_symbol_profile(context(server, "s3cret"), "A"));
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(server.last().headers["x-api-key"], "s3cret");
    EXPECT_EQ(server.last().headers.count("user-agent"), 0u);
  }
  // An empty key behaves like a missing one: no header at all, rather than a header with an empty
  // value.
  for (auto key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto r = run(qg::fetch_symbol_profile(context(server, key), "A"));
    EXPECT_EQ(r.error, "API returned status 401 Unauthorized");
    EXPECT_EQ(server.last().headers.count("x-api-key"), 0u);
  }
  // A key that would end the header line is refused before anything is sent.
  std::size_t before = server.requests().size();
  // The line break would start a second header. The unchanged request count below shows that the
  // refusal happens before the server sees a request.
  auto r = run(qg::fetch_symbol_profile(context(server, "k\r\nX-Admin: 1"), "A"));
  EXPECT_EQ(r.error.rfind("HTTP request failed: ", 0), 0u) << r.error;
  EXPECT_EQ(server.requests().size(), before);
}

TEST(Queries, ErrorTexts) {
  // The handler matches upper-case words because the client upper-cases the symbol: the query for
  // "text" arrives as /TEXT/.
  TestServer server([](const Recorded& r) {
    if (r.target.find("/404/") != std::string::npos) return Reply{404, "{\"e\":1}"};
    if (r.target.find("/500/") != std::string::npos) return Reply{500, ""};
    if (r.target.find("/599/") != std::string::npos) return Reply{599, ""};
    if (r.target.find("/TEXT/") != std::string::npos) return ok("not json");
    if (r.target.find("/TRAILING/") != std::string::npos) return ok("{} {}");
    if (r.target.find("/SLOWHEAD/") != std::string::npos) return Reply{200, "", Reply::Stall::BeforeHead};
    if (r.target.find("/SLOWBODY/") != std::string::npos) return Reply{200, "[1,", Reply::Stall::InBody};
    return ok("{}");
  });
  auto ctx = context(server);
  // Much shorter than the 10 seconds a stalled answer is held, so it is the client's timeout that
  // ends the slow cases.
  ctx.timeout = 300ms;
  auto profile = [&](const char* symbol) { return run(qg::fetch_symbol_profile(ctx, symbol)).error; };
  auto starts = [](const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; };

  EXPECT_EQ(profile("404"), "API returned status 404 Not Found");
  EXPECT_EQ(profile("500"), "API returned status 500 Internal Server Error");
  // A status without a known phrase ends right after the number, with no space left behind.
  EXPECT_EQ(profile("599"), "API returned status 599");
  EXPECT_TRUE(starts(profile("text"), "Failed to parse response: ")) << profile("text");
  // The first value is valid JSON; the second one after it is what makes the response an error.
  EXPECT_TRUE(starts(profile("trailing"), "Failed to parse response: "));
  // The phase decides the text: a timeout before the response head is a failed request, while one
  // after the head, in the middle of the body, is reported as a failure to parse the response.
  EXPECT_TRUE(starts(profile("slowhead"), "HTTP request failed: ")) << profile("slowhead");
  EXPECT_TRUE(starts(profile("slowbody"), "Failed to parse response: ")) << profile("slowbody");

  auto empty_base = ctx;
  empty_base.base = "";
  EXPECT_TRUE(starts(run(qg::fetch_symbol_profile(empty_base, "A")).error, "HTTP request failed: "));
  auto other_scheme = ctx;
  other_scheme.base = "file:///etc";
  EXPECT_TRUE(starts(run(qg::fetch_symbol_profile(other_scheme, "A")).error, "HTTP request failed: "));

  // The base is used as stored: a trailing slash gives a double slash.
  auto slash = ctx;
  // The base now ends in "/" and the path starts with one, and nothing trims either of them,
  // unlike derive_ws_url for the streams.
  slash.base += "/";
  ASSERT_TRUE(run(qg::fetch_symbol_profile(slash, "ok")));
  EXPECT_EQ(server.last().target, "//api/symbols/OK/profile");
}

TEST(Queries, UnreachableServer) {
  qg::QueryContext ctx;
  {
    // The server is gone at the end of this block, but ctx keeps its address, so the query goes to
    // a port where nothing listens any more.
    TestServer closed([](const Recorded&) { return ok("{}"); });
    ctx.base = closed.base();
  }
  auto r = run(qg::fetch_candles(ctx, "A", std::nullopt, std::nullopt));
  EXPECT_EQ(r.error.rfind("HTTP request failed: ", 0), 0u) << r.error;
}

TEST(Queries, RecentAlertsBecomeAlertRows) {
  // Three rows chosen for their differences: the first leaves out most optional fields, the second
  // fills several of them, and the third has values that cannot be used as given. Letter case,
  // timestamp form and number signs vary as well.
  const std::string body = R"([
    {"alert_id":"1","symbol":"AAA","alert_type":"Vol_Accel","timestamp":"2025-03-04T14:31:05Z","price":1.5,
     "volume":1500000,"volume_ratio":2.5,"percent_move":3.25,"quality_tier":"b","recommendation":"take",
     "float_shares":12300000,"market_cap":350000000,"session":"regular","extra":{"ignored":[1]}},
    {"alert_id":"2","symbol":"BBB","alert_type":"squeeze","timestamp":"2025-03-04 14:31:05.123456","price":2,
     "volume":10,"volume_ratio":1,"percent_move":-1,"quality_tier":"D","recommendation":"TAKE",
     "confidence":0.8,"data_source":"live","break_count":4,"sector":null,"company_name":"B Inc"},
    {"alert_id":"3","symbol":"CCC","alert_type":"lod_break","timestamp":"2025-03-04 14:31:05.123","price":3,
     "volume":0,"volume_ratio":0,"percent_move":0,"quality_tier":"a","recommendation":"PASS","break_count":-2}
  ])";
  TestServer server([&](const Recorded&) { return ok(body); });
  quorvane::logging::Capture cap;
  auto r = run(qg::fetch_recent_alerts(context(server), std::nullopt));
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(server.last().target, "/api/alerts/recent?limit=50");
  EXPECT_TRUE(cap.contains("Fetching recent alerts from: " + server.base() + "/api/alerts/recent?limit=50"));
  EXPECT_TRUE(cap.contains("Fetched 3 recent alerts"));

  // The query returns JSON text, so it is read back with the parser for alert rows; this also
  // checks that what the query writes is a valid list of such rows.
  auto rows = quorvane::core::parse_alert_rows_array(*r.value);
  ASSERT_TRUE(rows) << rows.error << "\n" << *r.value;
  ASSERT_EQ(rows.value->size(), 3u);
  const auto& a = (*rows.value)[0];
  const auto& b = (*rows.value)[1];
  const auto& c = (*rows.value)[2];
  using quorvane::types::AlertType;
  using quorvane::types::QualityTier;
  using quorvane::types::TradeRecommendation;

  EXPECT_EQ(a.symbol, "AAA");
  // The type "Vol_Accel" comes out as HodBreak, and the code and the display text follow the
  // converted type, not the text received.
  EXPECT_EQ(a.alert_type, AlertType::HodBreak);
  EXPECT_EQ(a.alert_type_code, U'H');
  EXPECT_EQ(a.alert_type_display, "HOD Break");
  // Tiers are matched in either case: "b" gives B here and "a" gives A in the third row.
  EXPECT_EQ(a.tier, QualityTier::B);
  EXPECT_EQ(a.tier_display, "B");
  // The recommendation is matched by exact case: "take" falls back to Caution, while "TAKE" in the
  // second row gives Take.
  EXPECT_EQ(a.recommendation, TradeRecommendation::Caution);
  EXPECT_EQ(a.volume_display, quorvane::core::format_volume(1500000));
  EXPECT_EQ(a.float_shares, 12300000);
  EXPECT_EQ(a.float_display, quorvane::core::format_float(12300000));
  EXPECT_EQ(a.market_cap_display, quorvane::core::format_market_cap(350000000));
  // Absent from the first element, so the default applies; the second row keeps its own "live".
  EXPECT_EQ(a.data_source, "historical");
  EXPECT_EQ(a.confidence_score, 0);
  EXPECT_EQ(a.move_percent, 3.25);
  // The response has a percentage but no amount, so the amount stays 0 instead of being worked out
  // from the price.
  EXPECT_EQ(a.move_amount, 0);
  EXPECT_EQ(a.details, "");
  EXPECT_FALSE(a.bar_timestamp.has_value());
  // The input was in UTC, but the row carries the local offset for that instant. Taking the offset
  // from the instant itself matters where daylight saving changes it over the year.
  EXPECT_EQ(a.timestamp.offset_minutes, quorvane::types::local_offset_minutes(a.timestamp.instant));

  EXPECT_EQ(b.alert_type, AlertType::Squeeze);
  // An unknown tier, here "D", becomes C.
  EXPECT_EQ(b.tier, QualityTier::C);
  EXPECT_EQ(b.recommendation, TradeRecommendation::Take);
  EXPECT_EQ(b.confidence_score, 0.8);
  EXPECT_EQ(b.data_source, "live");
  EXPECT_EQ(b.break_count, 4u);
  EXPECT_EQ(b.company_name, "B Inc");
  // A null and a missing field end the same way: sector was null, and float_shares and market_cap
  // were not there, so their display texts are absent too.
  EXPECT_FALSE(b.sector.has_value());
  EXPECT_FALSE(b.float_display.has_value());
  EXPECT_FALSE(b.market_cap_display.has_value());
  // The same second, written with an offset and without one.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(a.timestamp.instant),
            std::chrono::floor<std::chrono::seconds>(b.timestamp.instant));

  EXPECT_EQ(c.tier, QualityTier::A);
  EXPECT_EQ(c.recommendation, TradeRecommendation::Pass);
  // The count of -2 is dropped instead of being turned into a huge unsigned number.
  EXPECT_FALSE(c.break_count.has_value());
  // Three fraction digits do not parse: the row gets the current time instead (any time after 2025).
  EXPECT_GT(c.timestamp.instant, a.timestamp.instant + std::chrono::hours(24 * 365));
}

TEST(Queries, RecentAlertsRejectWholeResponseForOneBadElement) {
  // Left without its closing brace, so that each body below can add a key before closing the
  // object.
  const std::string good =
      R"({"alert_id":"1","symbol":"A","alert_type":"x","timestamp":"","price":1,"volume":1,"volume_ratio":1,)"
      R"("percent_move":1,"quality_tier":"A")";
  // The first body puts a valid element before the bad one: the good row must not be returned on
  // its own.
  const std::string bodies[] = {
      "[" + good + "}," + good + R"(,"volume":1.5})" + "]",  // volume with a fraction
      "[" + good + R"(,"float_shares":2.5})" + "]",          // float_shares with a fraction
      R"([{"symbol":"A","alert_type":"x","timestamp":"","price":1,"volume":1,"volume_ratio":1,"percent_move":1,)"
      R"("quality_tier":"A"}])",               // alert_id missing
      "[" + good + R"(,"price":"1"})" + "]",   // wrong type
      "[" + good + R"(,"symbol":"B"})" + "]",  // repeated key
      "{}",                                    // not a list
  };
  // The handler captures this by reference, so one server can give a new body for each query. It
  // is changed only while no query is running.
  std::string current;
  TestServer server([&](const Recorded&) { return ok(current); });
  for (const auto& b : bodies) {
    current = b;
    auto r = run(qg::fetch_recent_alerts(context(server), 7));
    EXPECT_EQ(r.error.rfind("Failed to parse response: ", 0), 0u) << b << " -> " << r.error;
  }
  // The same element, merely closed, is accepted even with its empty timestamp, so the failures
  // above come from what was added or left out.
  current = "[" + good + "}]";
  auto r = run(qg::fetch_recent_alerts(context(server), 7));
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(server.last().target, "/api/alerts/recent?limit=7");
}

TEST(Queries, NewsListsMapToNewsArticles) {
  std::string current;
  TestServer server([&](const Recorded&) { return ok(current); });
  auto ctx = context(server);
  current = R"([
    {"article_id":"n1","source":"Wire","symbols":["AAPL"],"headline":"H1","summary":"","timestamp":"t1",
     "_has_content":true,"url":"https://x/1"},
    {"article_id":"n2","source":"Wire","symbols":[],"headline":"H2","summary":"S","author":"Ann","timestamp":"t2",
     "unknown":null}
  ])";
  auto r = run(qg::fetch_recent_news(ctx, 2));
  ASSERT_TRUE(r) << r.error;
  // Compared as exact text, so key order counts. An empty summary becomes null, fields that were
  // absent are written as null, and keys outside the article, such as "_has_content", are dropped.
  EXPECT_EQ(*r.value,
            R"([{"article_id":"n1","source":"Wire","symbols":["AAPL"],"headline":"H1","summary":null,)"
            R"("url":"https://x/1","author":null,"timestamp":"t1","created_at":null},)"
            R"({"article_id":"n2","source":"Wire","symbols":[],"headline":"H2","summary":"S","url":null,)"
            R"("author":"Ann","timestamp":"t2","created_at":null}])");

  // A summary that is null is an error, although an empty one is accepted and written back as
  // null. The second body has no timestamp.
  const char* bad[] = {
      R"([{"article_id":"n","source":"s","symbols":[],"headline":"h","summary":null,"timestamp":"t"}])",
      R"([{"article_id":"n","source":"s","symbols":[],"headline":"h"}])",
  };
  for (const char* b : bad) {
    current = b;
    auto f = run(qg::fetch_news_for_symbols(ctx, {"A"}, std::nullopt));
    EXPECT_EQ(f.error.rfind("Failed to parse response: ", 0), 0u) << b << " -> " << f.error;
  }
}

TEST(Queries, ArticleContentIsReencodedInFixedOrder) {
  std::string current;
  TestServer server([&](const Recorded&) { return ok(current); });
  auto ctx = context(server);
  // The keys come in reverse order with an unknown one among them, so the expected text below can
  // only result from decoding and writing anew, not from passing the body through.
  current = R"({"has_content":true,"content":"<p>x</p>","timestamp":"t","author":"a","url":"u","summary":"s",
               "headline":"h","symbols":["A","B"],"source":"src","article_id":"id-1","extra":1})";
  auto r = run(qg::fetch_article_content(ctx, "id-1"));
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(server.last().target, "/api/news/id-1");
  EXPECT_EQ(*r.value,
            R"({"article_id":"id-1","source":"src","symbols":["A","B"],"headline":"h","summary":"s",)"
            R"("content":"<p>x</p>","url":"u","author":"a","timestamp":"t","has_content":true})");

  // The id is escaped as one path segment. The server still answers with article "id-1", which
  // shows that the returned id is not compared with the requested one.
  ASSERT_TRUE(run(qg::fetch_article_content(ctx, "a/b c")));
  EXPECT_EQ(server.last().target, "/api/news/a%2Fb%20c");

  // The content field is required even when has_content is false.
  current =
      R"({"article_id":"i","source":"s","symbols":[],"headline":"h","summary":"s","url":"u","author":"a",
               "timestamp":"t","has_content":false})";
  auto missing = run(qg::fetch_article_content(ctx, "i"));
  EXPECT_EQ(missing.error.rfind("Failed to parse response: ", 0), 0u) << missing.error;
  // Here the content is present and the null author is the reason for the failure.
  current =
      R"({"article_id":"i","source":"s","symbols":[],"headline":"h","summary":"s","url":"u","author":null,
               "content":"c","timestamp":"t","has_content":false})";
  EXPECT_FALSE(run(qg::fetch_article_content(ctx, "i")));
}

TEST(Queries, PatternWatchlist) {
  TestServer server([](const Recorded& r) {
    // All watchlist requests share one target, so the symbol in the request body selects the
    // answer.
    if (r.body.find("GONE") != std::string::npos) return Reply{404, "not found"};
    if (r.body.find("FAIL") != std::string::npos) return Reply{500, ""};
    if (r.body.find("BYTES") != std::string::npos) return Reply{400, "bad \xff"};
    // The status alone decides success: 201 is accepted, and the body, which is not JSON, does not
    // reach the result.
    return Reply{201, "ignored"};
  });
  quorvane::logging::Capture cap;
  auto ctx = context(server);
  const std::string url = server.base() + "/api/watchlist/symbols/patterns";

  auto added = run(qg::add_to_pattern_watchlist(ctx, "AAPL"));
  ASSERT_TRUE(added) << added.error;
  // The result is itself JSON, so the message is a quoted string; the removal below shows a quote
  // inside the symbol being escaped.
  EXPECT_EQ(*added.value, R"("Added AAPL to pattern watchlist")");
  Recorded post = server.last();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/api/watchlist/symbols/patterns");
  EXPECT_EQ(post.body, R"({"symbols":["AAPL"]})");
  EXPECT_EQ(post.headers["content-type"], "application/json");
  EXPECT_EQ(post.headers["x-api-key"], "test-key");
  EXPECT_TRUE(cap.contains("Adding symbol AAPL to pattern watchlist via: " + url));
  EXPECT_TRUE(cap.contains("Successfully added AAPL to pattern watchlist"));

  auto removed = run(qg::remove_from_pattern_watchlist(context(server, std::nullopt), "a\"b"));
  ASSERT_TRUE(removed) << removed.error;
  EXPECT_EQ(*removed.value, R"("Removed a\"b from pattern watchlist")");
  Recorded del = server.last();
  EXPECT_EQ(del.method, "DELETE");
  // The symbol goes into the body as given, JSON-escaped but not upper-cased, and the DELETE
  // carries a body just as the POST does.
  EXPECT_EQ(del.body, R"({"symbols":["a\"b"]})");
  EXPECT_EQ(del.headers.count("x-api-key"), 0u);
  EXPECT_TRUE(cap.contains("Removing symbol a\"b from pattern watchlist via: " + url));
  EXPECT_TRUE(cap.contains("Successfully removed a\"b from pattern watchlist"));

  // Unlike the fetch queries, these commands add the response body to the error text. An empty
  // body leaves the colon and space at the end, as the next check shows.
  EXPECT_EQ(run(qg::add_to_pattern_watchlist(ctx, "GONE")).error, "API returned status 404 Not Found: not found");
  EXPECT_EQ(run(qg::remove_from_pattern_watchlist(ctx, "FAIL")).error,
            "API returned status 500 Internal Server Error: ");
  EXPECT_FALSE(cap.contains("Successfully added GONE"));
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD, which
  // keeps the error text valid.
  EXPECT_EQ(run(qg::add_to_pattern_watchlist(ctx, "BYTES")).error,
            "API returned status 400 Bad Request: bad \xef\xbf\xbd");

  auto unreachable = ctx;
  unreachable.base = "";
  EXPECT_EQ(run(qg::add_to_pattern_watchlist(unreachable, "A")).error.rfind("HTTP request failed: ", 0), 0u);
}

TEST(Queries, TradingViewUrlAndReasonPhrases) {
  // The symbol becomes one parameter value: a dot stays, while ":", "&", "=" and "#" are escaped.
  EXPECT_EQ(qg::tradingview_url("BRK.B"), "https://www.tradingview.com/chart/?symbol=BRK.B");
  EXPECT_EQ(qg::tradingview_url("NASDAQ:AAPL"), "https://www.tradingview.com/chart/?symbol=NASDAQ%3AAAPL");
  EXPECT_EQ(qg::tradingview_url("A&x=1#f"), "https://www.tradingview.com/chart/?symbol=A%26x%3D1%23f");

  const std::pair<long, const char*> phrases[] = {{200, "OK"},
                                                  {401, "Unauthorized"},
                                                  {404, "Not Found"},
                                                  {429, "Too Many Requests"},
                                                  {503, "Service Unavailable"},
                                                  {799, ""}};
  // An unknown code such as 799 gives an empty string rather than a null pointer or a made-up
  // phrase.
  for (auto [code, text] : phrases) EXPECT_EQ(qg::reason_phrase(code), text) << code;
}

// Without any registered opener (empty data and config folders, no session bus) the opener's error text
// comes back; nothing is launched.
TEST(Queries, OpenTradingViewWithoutOpenerFails) {
  char tmpl[] = "/tmp/quorvane-opener-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // All four variables point to the same empty directory, so a lookup of applications finds no
  // entry. The setenv and unsetenv calls change the environment of the whole test process.
  for (const char* var : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
    setenv(var, tmpl, 1);
  for (const char* var : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "BROWSER"}) unsetenv(var);
  auto r = qg::open_tradingview("BRK.B");
  EXPECT_FALSE(r);
  EXPECT_FALSE(r.error.empty());
  rmdir(tmpl);
}

// A base URL whose scheme is not http or https is refused before any request: libcurl would guess plain
// HTTP for a base without a scheme and send the key in the clear.
TEST(Queries, OnlyHttpAndHttpsBasesAreUsed) {
  TestServer server([](const Recorded&) { return ok("{}"); });
  // Strips the 7 characters of the scheme and leaves a host and port where the server really
  // listens. Several of the bases below would thus reach it if they were accepted.
  const std::string host_port = server.base().substr(std::string("http://").size());
  const std::string bases[] = {host_port,          "ws://" + host_port, "ftp://" + host_port,
                               "file:///etc",      "",                  "//" + host_port,
                               "htp://" + host_port};
  for (const auto& base : bases) {
    auto ctx = context(server);
    ctx.base = base;
    auto r = run(qg::fetch_symbol_profile(ctx, "A"));
    EXPECT_EQ(r.error.rfind("HTTP request failed: ", 0), 0u) << base << " -> " << r.error;
    auto w = run(qg::add_to_pattern_watchlist(ctx, "A"));
    EXPECT_EQ(w.error.rfind("HTTP request failed: ", 0), 0u) << base << " -> " << w.error;
  }
  // One check for the whole loop: neither the GETs nor the POSTs left a request behind, so the
  // errors came before sending and not from a bad answer.
  EXPECT_TRUE(server.requests().empty()) << server.last().target;
  // Upper-case schemes are schemes all the same.
  auto upper_case = context(server);
  upper_case.base = "HTTP://" + host_port;
  EXPECT_TRUE(run(qg::fetch_symbol_profile(upper_case, "A")));
}

// Redirects are followed (at most 10) within the same origin and from http to https on the same host;
// a redirect elsewhere fails the query, and the key never reaches the other origin.
TEST(Queries, RedirectsStayWithinTheOrigin) {
  // Same host but another port, which makes it another origin.
  TestServer elsewhere([](const Recorded&) { return ok(R"({"elsewhere":true})"); });
  // The handler needs the server's own address, which exists only after the constructor has chosen
  // a port. The string is captured by reference and filled in below, before the first query.
  std::string self;
  TestServer server([&](const Recorded& r) {
    const std::string& t = r.target;
    if (t.find("/MOVED/") != std::string::npos) return Reply{308, "", {}, "/api/symbols/HOME/profile"};
    if (t.find("/SEEOTHER/") != std::string::npos) return Reply{303, "", {}, self + "/api/symbols/HOME/profile"};
    if (t.find("/AWAY/") != std::string::npos) return Reply{302, "", {}, elsewhere.base() + "/api/x"};
    // The port is taken from behind the last colon, so this location leads back to the same server
    // under the name localhost. A different host name alone must be enough for a refusal.
    if (t.find("/OTHERHOST/") != std::string::npos)
      return Reply{307, "", {}, "http://localhost:" + self.substr(self.rfind(':') + 1) + "/api/x"};
    // Dropping the first 4 characters leaves "://" with the host and port, so only the scheme
    // changes to https.
    if (t.find("/HTTPS/") != std::string::npos)
      return Reply{301, "", {}, "https" + self.substr(4) + "/api/symbols/HOME/profile"};
    if (t.find("/FILE/") != std::string::npos) return Reply{302, "", {}, "file:///etc/passwd"};
    if (t.find("/LOOP/") != std::string::npos) return Reply{302, "", {}, t};
    if (t.find("/watchlist/") != std::string::npos && r.method == "POST")
      return Reply{303, "", {}, "/api/symbols/HOME/profile"};
    // The answer names the method it was reached with, so a test can tell how the redirect was
    // followed.
    return ok(R"({"home":")" + r.method + R"("})");
  });
  self = server.base();
  auto ctx = context(server, "k3y");

  auto moved = run(qg::fetch_symbol_profile(ctx, "moved"));
  ASSERT_TRUE(moved) << moved.error;
  EXPECT_EQ(*moved.value, R"({"home":"GET"})");
  EXPECT_EQ(server.last().target, "/api/symbols/HOME/profile");
  // Within the same origin the key is sent again with the redirected request.
  EXPECT_EQ(server.last().headers["x-api-key"], "k3y");
  auto see_other = run(qg::fetch_symbol_profile(ctx, "seeother"));
  ASSERT_TRUE(see_other) << see_other.error;

  // A POST answered with 303 goes on as a GET without a body; the command's own texts are kept.
  auto added = run(qg::add_to_pattern_watchlist(ctx, "AAPL"));
  // The body from the redirect target does not replace the command's own success message.
  ASSERT_TRUE(added) << added.error;
  EXPECT_EQ(server.last().method, "GET");

  struct Refused {
    const char* symbol;
    const char* text;
  };
  // The first three differ from the server in port, host name and scheme. The loop stays within
  // the origin, so only the limit on redirects ends it.
  const Refused refused[] = {
      {"away", "HTTP request failed: redirect to another origin refused: "},
      {"otherhost", "HTTP request failed: redirect to another origin refused: "},
      {"file", "HTTP request failed: redirect to another origin refused: "},
      {"loop", "HTTP request failed: Maximum (10) redirects followed"},
  };
  for (const auto& c : refused) {
    auto r = run(qg::fetch_symbol_profile(ctx, c.symbol));
    EXPECT_EQ(r.error.rfind(c.text, 0), 0u) << c.symbol << " -> " << r.error;
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << "nothing, and no key, went to the other origin";
  std::size_t loops = 0;
  // A match adds 1 and any other request adds 0.
  for (const auto& r : server.requests()) loops += r.target.find("/LOOP/") != std::string::npos;
  EXPECT_EQ(loops, 11u) << "the first request and ten redirects";

  // http to https on the same host is followed (here the plain server cannot speak TLS).
  auto https = run(qg::fetch_symbol_profile(ctx, "https"));
  // The query still fails, because the server does not answer the TLS handshake. The next check
  // tells this apart from a refused redirect, which would mention another origin.
  EXPECT_EQ(https.error.rfind("HTTP request failed: ", 0), 0u) << https.error;
  EXPECT_EQ(https.error.find("another origin"), std::string::npos) << https.error;
}

// A response body above 32 MiB fails the query instead of growing the program without limit.
TEST(Queries, ResponseBodyIsCapped) {
  // An empty JSON list padded with spaces to exactly n bytes: n = 5 gives the brackets around 3
  // spaces. It needs n of at least 2, since the subtraction is unsigned.
  auto json_of_size = [](std::size_t n) { return "[" + std::string(n - 2, ' ') + "]"; };
  TestServer server([&](const Recorded& r) {
    // One byte over the limit of 33554432, which is 32 x 1024 x 1024, while the last line of the
    // handler sends exactly the limit. The pair pins down the boundary.
    if (r.target.find("/HUGE/") != std::string::npos) return ok(json_of_size(qg::kMaxResponseBody + 1));
    // For a watchlist command the symbol is in the request body. An error body over the limit is
    // left out, so the status text is expected with nothing after its colon.
    if (r.body.find("HUGE") != std::string::npos) return Reply{400, std::string(qg::kMaxResponseBody + 1, 'e')};
    return ok(json_of_size(qg::kMaxResponseBody));
  });
  auto ctx = context(server);
  auto huge = run(qg::fetch_symbol_profile(ctx, "huge"));
  EXPECT_EQ(huge.error, "Failed to parse response: response body larger than 33554432 bytes");
  auto at_limit = run(qg::fetch_symbol_profile(ctx, "limit"));
  ASSERT_TRUE(at_limit) << at_limit.error;
  // The same length shows that the padding came through, so the body was neither cut nor written
  // anew.
  EXPECT_EQ(at_limit.value->size(), qg::kMaxResponseBody);
  // An error answer's body is read under the same limit.
  EXPECT_EQ(run(qg::add_to_pattern_watchlist(ctx, "HUGE")).error, "API returned status 400 Bad Request: ");
}

// Eight queries that their server never answers are all in flight at once, while "clear_alerts",
// "get_settings" and a fast query answer: a query holds no thread and no other command.
TEST(Queries, StalledQueriesHoldNoOtherCommand) {
  // Held by pointer so that the test can destroy the server halfway and thereby end the stalled
  // queries.
  auto server = std::make_unique<TestServer>([](const Recorded& r) {
    if (r.target.find("/STALL/") != std::string::npos) return Reply{200, "", Reply::Stall::BeforeHead};
    return ok(R"({"fast":true})");
  });
  auto stalled_requests = [&] {
    // Counts requests that have fully reached the server, not queries merely started, so it
    // measures what is really in flight.
    std::size_t n = 0;
    for (const auto& r : server->requests()) n += r.target.find("/STALL/") != std::string::npos;
    return n;
  };

  // As in the program: one runtime thread, and a pool of four threads for blocking work.
  boost::asio::io_context io;
  // Without the guard, io.run() would return at once, as there is no work yet, and the runtime
  // thread would end before the first command.
  auto work = boost::asio::make_work_guard(io);
  std::thread runtime([&] { io.run(); });
  // Fewer threads than the eight stalled queries: if each query held one, only four requests could
  // arrive and other blocking work would have to wait.
  boost::asio::thread_pool blocking(4);

  char dir[] = "/tmp/quorvane-stall-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto state = std::make_shared<qg::AppState>();
  qg::RuntimeSettings settings;
  settings.api_url = server->base();
  state->settings = std::make_shared<qg::SharedSettings>(settings);
  state->alerts = std::make_shared<qg::AlertList>();
  state->cache_path = std::string(dir) + "/alert_cache.json";
  qg::CommandServices svc;
  svc.state = state;
  svc.executor = io.get_executor();
  svc.run_blocking = [&](std::function<void()> job) { boost::asio::post(blocking, std::move(job)); };
  const auto registry = qg::make_command_registry();
  auto call = [&](std::string_view name, std::string_view args) {
    auto prepared = registry.dispatch(name, args, svc);
    EXPECT_TRUE(prepared && prepared->task) << name;
    // The task runs on the runtime thread, and the future lets the test thread wait for it with a
    // time limit.
    return boost::asio::co_spawn(io, std::move(prepared->task), boost::asio::use_future);
  };
  auto answered = [](std::future<qg::CommandResult>& f) {
    // Waiting for zero seconds only looks at the state and does not block.
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };

  std::vector<std::future<qg::CommandResult>> stalled;
  for (int i = 0; i < 8; ++i) stalled.push_back(call("fetch_symbol_profile", R"({"symbol":"stall"})"));
  // Waits for at most 1500 x 10 ms, about 15 seconds, and stops as soon as all eight have arrived.
  for (int i = 0; i < 1500 && stalled_requests() < 8; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stalled_requests(), 8u) << "all eight in flight at once";

  struct Quick {
    const char* name;
    const char* args;
    const char* result;
  };
  // A null result means that only success is checked.
  const Quick quick[] = {{"clear_alerts", "{}", "null"},
                         {"get_settings", "{}", nullptr},
                         {"fetch_symbol_profile", R"({"symbol":"fast"})", R"({"fast":true})"}};
  for (const auto& q : quick) {
    auto f = call(q.name, q.args);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << q.name;
    auto r = f.get();
    EXPECT_TRUE(r.ok) << q.name << ": " << r.text;
    if (q.result) {
      EXPECT_EQ(r.text, q.result) << q.name;
    }
    // Checked after each quick command: if a stalled query had already ended, the command might
    // simply have waited for it.
    for (auto& s : stalled) EXPECT_FALSE(answered(s)) << q.name << " answered only after a stalled query";
  }

  // The destructor sets the stop flag, so the connection threads leave their wait and close the
  // sockets without having sent a response head. This is why the queries below end as failed
  // requests.
  server.reset();  // hangs up on the stalled queries
  for (auto& s : stalled) {
    ASSERT_EQ(s.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = s.get();
    EXPECT_EQ(r.text.rfind("HTTP request failed: ", 0), 0u) << r.text;
  }
  // The guard goes first, so that io.run() can return once its work is done; only then can the
  // runtime thread be joined. The pool is joined after it, when no command can post another job.
  work.reset();
  runtime.join();
  blocking.join();
  rmdir(dir);
}
