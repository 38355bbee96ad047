// A deeply nested value under an unknown key, through every decoder of outside input: skipped when its
// nesting is ordinary, a decoding error (never a crash) when it is absurd.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "alert_cache.hpp"
#include "formatter.hpp"
#include "logging.hpp"
#include "news_json.hpp"
#include "queries.hpp"
#include "server_message.hpp"
#include "settings.hpp"

using namespace quorvane;

namespace {

// Arrays and objects in turn, `levels` deep: [{"k":[{"k":...}]}].
std::string deep_value(int levels) {
  // Builds both halves in one pass: for levels = 3, open is [{"k":[ and close is ]}] in opening
  // order. With levels = 0 the loop does not run and the result is the bare 1.
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += i % 2 == 0 ? "[" : "{\"k\":";
    close += i % 2 == 0 ? "]" : "}";
  }
  // Closers must come innermost first, so the order they were collected in is turned round.
  // Reversing by character works because each closer is a single character: for two levels ]}
  // becomes }], giving [{"k":1}].
  std::reverse(close.begin(), close.end());
  return open + "1" + close;
}

// `object` (text starting with "{") with "x": value as its first key.
std::string with_unknown_key(const std::string& object, const std::string& value) {
  // Pure text splicing: substr(1) drops the opening brace, so {"a":1} with value 5 becomes
  // {"x":5,"a":1}. The object needs at least one key of its own, or the added comma would make it
  // invalid. The value is not checked, which lets a malformed one through on purpose.
  return "{\"x\":" + value + "," + object.substr(1);
}

// A stream message {"type": type, "data": data}.
std::string tagged(const std::string& type, const std::string& data) {
  // Both parts go in as raw text: data must already be JSON, and type must need no escaping.
  return R"({"type":")" + type + R"(","data":)" + data + "}";
}

// Answers one HTTP request on loopback with `body`, then closes.
class OneShotServer {
 public:
  // The port stays 0 in the zeroed address, so the system picks a free one and getsockname reads
  // it back. The socket is listening before the constructor returns, so a client may connect as
  // soon as it has base().
  explicit OneShotServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when body_, fd_ and port_ are set; they are not written again while the thread
    // runs, so no lock is needed.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      // The end of the head may arrive split over several reads, so the whole text is searched
      // after each one. If the peer closes early the loop ends and the answer is still attempted.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      // One send may take only part of a large answer, so the rest is sent from offset done.
      // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE that
      // would end the test program.
      for (std::size_t done = 0; done < out.size();) {
        ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(c);
    });
  }
  // Shutting down the listening socket wakes an accept that is still waiting on Linux, so the join
  // also ends when no client ever came. The descriptor is closed only after the join, while
  // nothing else can be using it.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The error text of one query answered with `body` (empty on success).
std::string query_error(
    const std::string& body,
    const std::function<boost::asio::awaitable<gui::QueryResult>(gui::QueryContext)>& query) {
  // The server outlives io.run(), which returns when the query has nothing left to do. If the
  // completion handler never ran, the placeholder text stays and counts as an error.
  OneShotServer server(body);
  gui::QueryContext ctx;
  ctx.base = server.base();
  boost::asio::io_context io;
  std::string error = "<not finished>";
  boost::asio::co_spawn(io, query(ctx), [&](std::exception_ptr e, gui::QueryResult r) {
    error = e ? "<exception>" : r.ok() ? "" : r.error;
  });
  io.run();
  return error;
}

// Encoded from a default row, so the sample carries the keys the encoder itself writes. This and
// the samples below must decode without error once an unknown key is added; the "1" check in the
// test confirms it.
const std::string kRow = core::alert_row_to_json(core::AlertRow{});
const std::string kArticle = R"({"article_id":"1","source":"s","symbols":[],"headline":"h","timestamp":"t"})";
const std::string kPattern =
    R"({"symbol":"A","pattern_type":"p","direction":"long","entry_price":1,"tier":"a","confidence":1,"timestamp":"t"})";
const std::string kContext =
    R"({"symbol":"A","timestamp":"2025-03-04T14:31:05Z","has_breaking_news":false,"articles":[],)"
    R"("lookback_minutes":5,"keywords":[]})";
const std::string kRecentAlert =
    R"({"alert_id":"1","symbol":"A","alert_type":"x","timestamp":"","price":1,"volume":1,"volume_ratio":1,)"
    R"("percent_move":1,"quality_tier":"A"})";

}  // namespace

TEST(DeepJson, EveryDecoderSkipsOrRejectsWithoutCrashing) {
  logging::Capture capture;
  // The process id keeps test programs running at the same time out of each other's cache file.
  auto dir = std::filesystem::temp_directory_path() / ("deep_json_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  // Each decoder with the unknown value `x` put into its input: the error text, empty on success.
  struct Decoder {
    const char* name;
    std::function<std::string(const std::string& x)> decode;
  };
  const Decoder decoders[] = {
      {"alert row",
       [](const std::string& x) { return core::parse_alert_row(with_unknown_key(kRow, x)).error; }},
      {"server message",
       [](const std::string& x) {
         return core::parse_server_message(R"({"type":"Ping","x":)" + x + "}").error;
       }},
      {"server message content",
       [](const std::string& x) {
         return core::parse_server_message(tagged("Alert", with_unknown_key(kRow, x))).error;
       }},
      {"news envelope",
       [](const std::string& x) {
         return core::parse_news_server_message(with_unknown_key(tagged("Article", kArticle), x)).error;
       }},
      {"news article",
       [](const std::string& x) {
         return core::parse_news_server_message(tagged("Article", with_unknown_key(kArticle, x))).error;
       }},
      {"pattern envelope",
       [](const std::string& x) {
         return core::parse_pattern_server_message(R"({"x":)" + x + R"(,"type":"Ping"})").error;
       }},
      {"pattern alert",
       [](const std::string& x) {
         return core::parse_pattern_server_message(tagged("Pattern", with_unknown_key(kPattern, x))).error;
       }},
      {"news summary",
       [](const std::string& x) { return core::parse_news_context(with_unknown_key(kContext, x)).error; }},
      {"settings file",
       [](const std::string& x) {
         return gui::parse_runtime_settings(
                    with_unknown_key(gui::RuntimeSettings::defaults().to_file_json(), x))
             .error;
       }},
      {"cache file",
       [&dir](const std::string& x) -> std::string {
         // The stream is a temporary, so the file is flushed and closed before it is loaded, and
         // each call overwrites the previous content. The loader returns rows rather than an error
         // text, so a count other than 1 stands for the failure.
         auto path = dir / "alert_cache.json";
         std::ofstream(path) << "[" << with_unknown_key(kRow, x) << "]";
         return gui::load_alert_cache(path, 1000).size() == 1 ? "" : "not loaded";
       }},
      {"recent alerts answer",
       [](const std::string& x) {
         return query_error("[" + with_unknown_key(kRecentAlert, x) + "]",
                            [](gui::QueryContext c) { return gui::fetch_recent_alerts(std::move(c), 1); });
       }},
      {"recent news answer",
       [](const std::string& x) {
         return query_error("[" + with_unknown_key(kArticle, x) + "]",
                            [](gui::QueryContext c) { return gui::fetch_recent_news(std::move(c), 1); });
       }},
  };

  // 500 arrays and 500 objects in turn, 4001 characters in all: 8 for each array and object pair,
  // plus the innermost 1.
  const std::string ordinary = deep_value(1000);
  const std::string absurd = deep_value(50'000);  // about 250 KB
  for (const auto& d : decoders) {
    // The baseline: the sample is valid and its unknown key is ignored, so a failure in the later
    // checks comes from the nested value alone.
    EXPECT_EQ(d.decode("1"), "") << d.name;
    EXPECT_EQ(d.decode(ordinary), "") << d.name;
    std::string error = d.decode(absurd);
    EXPECT_NE(error, "") << d.name;
    // Malformed JSON deep inside a skipped value is still an error.
    std::string broken = ordinary;
    // The only 1 in the text is the innermost value, at offset 3000 after 500 "[" and 500
    // five-character object openings. The cut-off literal leaves every bracket balanced, so a
    // skipper that merely counts brackets would miss the error.
    broken.replace(broken.find('1'), 1, "tru");
    EXPECT_NE(d.decode(broken), "") << d.name;
  }
  EXPECT_TRUE(capture.contains("Corrupt alert cache at"));
  std::filesystem::remove_all(dir);
}
