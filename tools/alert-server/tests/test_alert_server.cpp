// Smoke test of the local alert server: starts the real program on a system-chosen port and checks its
// queries, its streams against the monitor's own decoders, the control endpoints and the key checks.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json_reader.hpp"
#include "news_json.hpp"
#include "server_message.hpp"

// Each test spawns its own server process, takes the port from that process and then talks to it
// over loopback with blocking Boost.Asio and Beast calls. The server's state is therefore never
// shared between tests, but within a test it carries over: faults, watchlist entries and counters
// left by one step are seen by the next. Stream tests connect first, then cause traffic through
// /control/ and read the outcome. Counters are polled, because the server updates them in its own
// time. Most tests set the message rates to 0 so that only requested messages arrive.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The server as a child process; the port comes from its first stdout line.
class ServerProcess {
 public:
  // Blocks until the child has printed its first line, so a constructed object means the port is
  // known. If construction throws, the destructor does not run, so each failure path after the
  // pipe is made has to release what it holds.
  explicit ServerProcess(std::vector<std::string> args) {
    args.insert(args.begin(), ALERT_SERVER_BIN);
    // These pointers refer to the strings inside args, so the program path must be inserted before
    // they are taken and args must stay unchanged until the spawn. The list ends with a null
    // pointer, as posix_spawn requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    int rc = posix_spawn(&pid_, ALERT_SERVER_BIN, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end. Otherwise fgets would wait forever when the
    // child exits without printing, because the pipe would never reach its end.
    close(fds[1]);
    if (rc != 0) {
      pid_ = 0;
      close(fds[0]);
      throw std::runtime_error("spawn failed");
    }
    FILE* out = fdopen(fds[0], "r");
    char line[256] = {};
    bool got_line = out != nullptr && std::fgets(line, sizeof line, out) != nullptr;
    if (out != nullptr) std::fclose(out);
    first_line_ = line;
    auto pos = first_line_.find("http=");
    if (!got_line || first_line_.rfind("LISTENING ", 0) != 0 || pos == std::string::npos) {
      // The child is already running here, so it is stopped and reaped by hand before the throw.
      terminate();
      throw std::runtime_error("unexpected first line: " + first_line_);
    }
    // Skips the five characters of "http=" and lets stoi stop at the first non-digit. For
    // "LISTENING http=5000", pos is 10 and the text from 15 on gives 5000.
    port_ = static_cast<unsigned short>(std::stoi(first_line_.substr(pos + 5)));
  }
  ~ServerProcess() { terminate(); }
  // Stops the server with SIGTERM and returns its exit status (-1 when it was already stopped).
  int terminate() {
    // The guard makes a second call harmless, such as the destructor's after an explicit stop. It
    // also keeps kill from being called with 0, which would signal the test's whole process group.
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    // Death by a signal also yields -1, so a result of 0 proves that the server caught SIGTERM and
    // exited normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  unsigned short port() const { return port_; }

 private:
  // 0 means there is no child to stop: not started, failed to start, or already reaped.
  pid_t pid_ = 0;
  unsigned short port_ = 0;
  std::string first_line_;
};

// Keeps only the status and body; a check on a response header has to make its own request.
struct Reply {
  unsigned status = 0;
  std::string body;
};

void set_receive_timeout(tcp::socket& s) {
  timeval tv{10, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Opens a new connection for each call and throws on a network error. An HTTP error status is not
// an exception; it comes back in the reply.
Reply request(unsigned short port, http::verb method, const std::string& target, std::string body = {},
              std::optional<std::string> api_key = std::nullopt) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  set_receive_timeout(socket);
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  // The header is left out altogether without a key, so tests can tell a missing key from a wrong
  // one.
  if (api_key) req.set("X-API-Key", *api_key);
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    // Sets Content-Length from the body, so it must come after the body is assigned.
    req.prepare_payload();
  }
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return {res.result_int(), res.body()};
}

Reply get(unsigned short port, const std::string& target, std::optional<std::string> key = std::nullopt) {
  return request(port, http::verb::get, target, {}, std::move(key));
}

// The stream is built on io, so io must be declared first; members are also destroyed in reverse
// order, which ends the stream before its context.
struct WsClient {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  // Returns the handshake error, if any.
  beast::error_code open(unsigned short port, const std::string& target) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    set_receive_timeout(ws.next_layer());
    beast::error_code ec;
    ws.handshake("127.0.0.1", target, ec);
    return ec;
  }
  // Returns one whole message, with its fragments joined by Beast, and throws when the read fails.
  std::string read_text() {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  }
};

// Polls /control/stats until `pred` holds for its text (at most 50 tries).
bool stats_reach(unsigned short port, const std::function<bool(const std::string&)>& pred) {
  for (int i = 0; i < 50; ++i) {
    if (pred(get(port, "/control/stats").body)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(AlertServer, QueriesAnswerWithTheDocumentedForms) {
  ServerProcess server({"--port", "0", "--alert-rate", "0", "--news-rate", "0", "--pattern-rate", "0"});
  auto p = server.port();

  auto recent = get(p, "/api/alerts/recent?limit=5");
  ASSERT_EQ(recent.status, 200u);
  // Counts the records and throws at the first one without quality_tier, so a count of 5 also
  // shows that all five carry the field.
  auto rows = quorvane::json::parse_document<std::size_t>(recent.body, [](quorvane::json::Value v) {
    std::size_t n = 0;
    for (auto element : v.get_array()) {
      bool has_required = false;
      quorvane::json::for_each_field(element.get_object(), [&](std::string_view k, quorvane::json::Value) {
        if (k == "quality_tier") has_required = true;
        return false;
      });
      if (!has_required) throw quorvane::json::DecodeError("record without quality_tier");
      ++n;
    }
    return n;
  });
  ASSERT_TRUE(rows) << rows.error;
  EXPECT_EQ(*rows.value, 5u);

  struct Case {
    std::string target;
    unsigned status;
    std::string must_contain;
  };
  // The huge pages are picked to wrap in 64 bits: 4611686018427387904 is 2^62, and times 4 it is
  // 2^64, which wraps to 0. The NEWL case shows that a listed symbol without bars gets an empty
  // list, not an error.
  const std::vector<Case> cases{
      {"/api/symbols/AAPL/profile", 200, "\"company_name\":\"Apple Inc.\""},
      {"/api/symbols/NOPE/profile", 404, "unknown symbol"},
      {"/api/symbols/AAPL/alerts?page=1&per_page=3", 200, "\"per_page\":3"},
      {"/api/symbols/AAPL/news?page=1&per_page=50", 200, "\"articles\":["},
      // Pages far past the last are empty, also where the offset would overflow.
      {"/api/symbols/AAPL/alerts?page=9223372036854775807&per_page=2", 200, "\"alerts\":[]"},
      {"/api/symbols/AAPL/news?page=9223372036854775807&per_page=500", 200, "\"articles\":[]"},
      {"/api/symbols/AAPL/alerts?page=4611686018427387904&per_page=4", 200, "\"alerts\":[]"},
      {"/api/news/recent?limit=3", 200, "\"_has_content\":"},
      {"/api/news?symbols=AAPL,MSFT&limit=2", 200, "\"article_id\":"},
      {"/api/news/xss-test-article", 200, "<script>"},
      {"/api/news/no-such-article", 404, "unknown article"},
      {"/api/candles/MSFT?timeframe=D&limit=3", 200, "\"ts\":"},
      {"/api/candles/NEWL?timeframe=1m&limit=120", 200, "[]"},
      {"/api/candles/MSFT?timeframe=7m&limit=3", 400, "unknown timeframe"},
      {"/api/alerts/recent?limit=abc", 400, "invalid limit"},
  };
  for (const auto& c : cases) {
    auto r = get(p, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_NE(r.body.find(c.must_contain), std::string::npos) << c.target << ": " << r.body;
  }

  // Watchlist: add, add again, remove, remove again.
  const std::string body = R"({"symbols":["TSLA"]})";
  EXPECT_EQ(request(p, http::verb::post, "/api/watchlist/symbols/patterns", body).status, 200u);
  // Adding a symbol that is already present still succeeds, whereas removing an absent one below
  // answers 404.
  EXPECT_EQ(request(p, http::verb::post, "/api/watchlist/symbols/patterns", body).status, 200u);
  EXPECT_EQ(request(p, http::verb::delete_, "/api/watchlist/symbols/patterns", body).status, 200u);
  EXPECT_EQ(request(p, http::verb::delete_, "/api/watchlist/symbols/patterns", body).status, 404u);
  // The body stops after the colon, so it is not valid JSON and must give 400.
  EXPECT_EQ(request(p, http::verb::post, "/api/watchlist/symbols/patterns", "{\"symbols\":").status, 400u);

  EXPECT_EQ(server.terminate(), 0);
}

TEST(AlertServer, StreamMessagesDecodeWithTheMonitorsReaders) {
  ServerProcess server({"--port", "0", "--alert-rate", "0", "--news-rate", "0", "--pattern-rate", "0"});
  auto p = server.port();
  WsClient alerts, news, patterns;
  ASSERT_FALSE(alerts.open(p, "/api/ws/alerts"));
  ASSERT_FALSE(news.open(p, "/api/ws/news"));
  ASSERT_FALSE(patterns.open(p, "/api/ws/patterns"));
  // All three streams must be open before this request, since it acts on connections that exist at
  // that moment. The count of 3 confirms that each was reached.
  ASSERT_NE(request(p, http::verb::post, "/control/emit?count=300").body.find("\"connections\":3"),
            std::string::npos);
  std::size_t alert_rows = 0;
  for (int i = 0; i < 300; ++i) {
    std::string text = alerts.read_text();
    auto m = quorvane::core::parse_server_message(text);
    ASSERT_TRUE(m) << m.error << " in " << text;
    if (m.value->kind == quorvane::core::ServerMessage::Kind::Alert) {
      ++alert_rows;
      // Ties the server's ready-made volume text to the monitor's own formatter, applied to the
      // decoded number.
      EXPECT_EQ(m.value->alert->volume_display, quorvane::core::format_volume(m.value->alert->volume));
    }
    auto n = quorvane::core::parse_news_server_message(news.read_text());
    ASSERT_TRUE(n) << n.error;
    EXPECT_EQ(n.value->kind, quorvane::core::NewsServerMessage::Kind::Article);
    auto pt = quorvane::core::parse_pattern_server_message(patterns.read_text());
    ASSERT_TRUE(pt) << pt.error;
    EXPECT_EQ(pt.value->kind, quorvane::core::PatternServerMessage::Kind::Pattern);
  }
  // Some of the 300 messages are news contexts sent ahead of an alert. At the default chance of
  // 0.06 about 300 / 1.06 = 283 would be alerts, so 250 leaves room for variation.
  EXPECT_GT(alert_rows, 250u);

  // A scripted text arrives unchanged; the client's answers show up in the statistics.
  request(p, http::verb::post, "/control/send?stream=alerts", R"({"type":"Ping"})");
  // Passes only if the 300 reads drained the stream, because the Ping must be the very next text.
  EXPECT_EQ(alerts.read_text(), R"({"type":"Ping"})");
  // This Pong is an ordinary text message, counted apart from WebSocket pong frames. It has to go
  // out before the close.
  alerts.ws.write(asio::buffer(std::string(R"({"type":"Pong"})")));
  websocket::close_reason reason;
  reason.code = 4001;
  reason.reason = "bye";
  alerts.ws.close(reason);
  EXPECT_TRUE(stats_reach(p, [](const std::string& s) {
    return s.find("\"text_pongs\":1") != std::string::npos &&
           s.find(R"("close_frames":[{"code":4001,"reason":"bye"}])") != std::string::npos;
  }));
}

TEST(AlertServer, ApiKeyIsRequiredEverywhere) {
  // The key holds characters with a meaning in a URL: "&" separates parameters and "#" starts a
  // fragment. Hence "k%26y" decodes to "k&y", a mere prefix of the key that must be refused, while
  // "k%26y%20%231" decodes to the full key.
  const std::string key = "k&y #1";
  ServerProcess server({"--port", "0", "--api-key", key, "--alert-rate", "50"});
  auto p = server.port();
  EXPECT_EQ(get(p, "/api/alerts/recent?limit=1").status, 401u);
  EXPECT_EQ(get(p, "/api/alerts/recent?limit=1", "wrong").status, 401u);
  EXPECT_EQ(get(p, "/api/alerts/recent?limit=1", key).status, 200u);

  // The key travels percent-encoded; the server compares the decoded value.
  const std::vector<std::pair<std::string, bool>> handshakes{
      {"/api/ws/alerts", false},
      {"/api/ws/alerts?api_key=wrong", false},
      {"/api/ws/alerts?api_key=k%26y", false},
      {"/api/ws/alerts?api_key=k%26y%20%231", true},
  };
  for (const auto& [target, accepted] : handshakes) {
    WsClient c;
    auto ec = c.open(p, target);
    if (accepted) {
      ASSERT_FALSE(ec) << ec.message();
      auto m = quorvane::core::parse_server_message(c.read_text());
      EXPECT_TRUE(m) << m.error;
    } else {
      EXPECT_EQ(ec, websocket::error::upgrade_declined) << target;
    }
  }
  // The three refused handshakes make the 3; the two refused queries would raise it to 5 if they
  // shared this counter.
  EXPECT_TRUE(stats_reach(p, [](const std::string& s) { return s.find("\"auth_failures\":3") != std::string::npos; }));
}

}  // namespace

// The fault modes that break the wire format, seen from a client: Beast's WebSocket reading, a raw socket
// for what Beast would refuse to show, and the HTTP faults.
TEST(AlertServer, WireFaultsReachTheClientAsScripted) {
  ServerProcess server({"--port", "0", "--alert-rate", "0", "--news-rate", "0", "--pattern-rate", "0"});
  auto p = server.port();
  auto add = [&](const std::string& rule) { return request(p, http::verb::post, "/control/fault", rule).status; };
  // Faults with different names can be active together, so each step clears its own before the
  // next is added.
  auto clear = [&] { request(p, http::verb::delete_, "/control/fault"); };
  // Rules that must be rejected: one argument too many, a stream fault aimed at queries, a query
  // fault aimed at a stream, and a redirect to something that is not an http origin.
  EXPECT_EQ(add("alerts:fragments=0,10000,1"), 400u);
  EXPECT_EQ(add("http:fragments=0"), 400u);
  EXPECT_EQ(add("alerts:bad-json"), 400u);
  EXPECT_EQ(add("http:redirect=elsewhere"), 400u);

  // 10,000 fragments make one whole alert message.
  ASSERT_EQ(add("alerts:fragments=0,10000"), 200u);
  {
    WsClient c;
    ASSERT_FALSE(c.open(p, "/api/ws/alerts"));
    std::string text = c.read_text();
    auto m = quorvane::core::parse_server_message(text);
    ASSERT_TRUE(m) << m.error;
    EXPECT_EQ(m.value->kind, quorvane::core::ServerMessage::Kind::Alert);
  }
  clear();

  // A text frame that is not UTF-8: Beast fails the read as the protocol asks.
  ASSERT_EQ(add("alerts:bad-utf8=10"), 200u);
  {
    WsClient c;
    ASSERT_FALSE(c.open(p, "/api/ws/alerts"));
    beast::flat_buffer b;
    beast::error_code ec;
    // Takes an error code instead of throwing, so that the exact failure can be compared.
    c.ws.read(b, ec);
    EXPECT_EQ(ec, websocket::error::bad_frame_payload);
  }
  clear();

  // The 2^62-byte header and the frame cut by a TCP close, byte for byte.
  // Reads until `want` bytes or the end of the connection. The upgrade is made by hand: the fault's bytes
  // follow the 101 answer at once and may arrive in the same read, which a WebSocket client's handshake
  // would keep in its own buffer; here they stay in `buffer` after the answer.
  auto raw_after_upgrade = [&](const std::string& rule, std::size_t want) {
    // The fault is set before connecting because its delay counts from the opening of the
    // connection.
    EXPECT_EQ(add(rule), 200u);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), p});
    http::request<http::empty_body> req{http::verb::get, "/api/ws/alerts", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> answer;
    answer.skip(true);  // a 101 has no body: the bytes after its head are the stream's
    http::read_header(socket, buffer, answer);
    EXPECT_EQ(answer.get().result(), http::status::switching_protocols);
    std::string bytes = beast::buffers_to_string(buffer.data());
    char buf[4096];
    // Starts with the bytes that came along with the answer's head. It ends only at `want` bytes
    // or a read error, so `want` must be reachable unless the server closes the connection.
    while (bytes.size() < want) {
      beast::error_code ec;
      std::size_t n = socket.read_some(asio::buffer(buf), ec);
      bytes.append(buf, n);
      if (ec) break;
    }
    clear();
    return bytes;
  };
  std::string huge = raw_after_upgrade("alerts:huge-header=0", 10 + 24);
  ASSERT_GE(huge.size(), 10u);
  // 0x81 is a final text frame, 0x7f says that a 64-bit length follows, and a leading 0x40 makes
  // that length 2^62. The explicit size of 10 keeps the zero bytes in the string.
  EXPECT_EQ(huge.substr(0, 10), std::string("\x81\x7f\x40\0\0\0\0\0\0\0", 10));
  // The largest size_t is never reached, so this reads until the server closes the connection.
  std::string cut = raw_after_upgrade("alerts:cut-frame=0", std::size_t(-1));
  ASSERT_GE(cut.size(), 4u);
  // 0x7e announces a 16-bit big-endian length. Bytes 0x01 0x2c mean 256 + 44 = 300, so 150 payload
  // bytes should follow the four header bytes. The casts prevent sign extension of bytes from 0x80
  // up.
  const std::size_t announced = (static_cast<unsigned char>(cut[2]) << 8) | static_cast<unsigned char>(cut[3]);
  EXPECT_EQ(cut.substr(0, 2), "\x81\x7e");
  EXPECT_EQ(cut.size() - 4, announced / 2);

  // HTTP: a large error body, a redirect to another origin, an answer cut in half.
  ASSERT_EQ(add("http:refuse=500,1000000"), 200u);
  Reply big = get(p, "/api/symbols/AAPL/profile");
  EXPECT_EQ(big.status, 500u);
  EXPECT_EQ(big.body.size(), 1000000u);
  // The clearing request is itself HTTP, so the test depends on http faults leaving /control/
  // alone.
  clear();
  ASSERT_EQ(add("http:redirect=http://127.0.0.2:9"), 200u);
  {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), p});
    http::request<http::empty_body> req{http::verb::get, "/api/symbols/AAPL/profile", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), 302u);
    // The configured origin is followed by the request's own path.
    EXPECT_EQ(res[http::field::location], "http://127.0.0.2:9/api/symbols/AAPL/profile");
  }
  clear();
  // Fetched before the fault is set, as the reference for the cut answer; the comparison needs the
  // profile to be identical in both requests. The half is rounded down: 401 bytes would give 200.
  Reply whole = get(p, "/api/symbols/AAPL/profile");
  ASSERT_EQ(add("http:bad-json"), 200u);
  Reply half = get(p, "/api/symbols/AAPL/profile");
  EXPECT_EQ(half.status, 200u);
  EXPECT_EQ(half.body, whole.body.substr(0, whole.body.size() / 2));
}
