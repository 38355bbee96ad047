// Decoding of the alert stream's messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "consumer.hpp"
#include "logging.hpp"
#include "server_message.hpp"

namespace quorvane::core {
namespace {

// A complete alert row, spliced into the messages below as their "data". It ends in "}" with
// nothing after it, so a test can drop that last byte and append further fields before closing the
// object again.
const std::string kRow =
    R"({"timestamp":"2025-03-04T14:31:05Z","symbol":"ABCD","alert_type":"squeeze","alert_type_code":"S",)"
    R"("alert_type_display":"Squeeze","price":4.25,"move_amount":0.5,"move_percent":13.3,"volume":120000,)"
    R"("volume_display":"120K","volume_ratio":3.5,"tier":"B","tier_display":"B","details":"Squeeze",)"
    R"("recommendation":"PASS","confidence_score":0.4,"reasoning":[]})";

const std::string kContext =
    R"({"symbol":"ABCD","timestamp":"2025-03-04T14:31:05Z","has_breaking_news":true,"articles":[],)"
    R"("lookback_minutes":30,"keywords":["merger"]})";

TEST(ServerMessage, DecodesEveryKind) {
  struct Case {
    std::string text;
    ServerMessage::Kind kind;
  };
  // The kind must come out the same whichever of "type" and "data" is first, with unknown fields
  // inside the row or beside it, with a Ping's data absent or null, and with white space around
  // the object.
  const Case cases[] = {
      {R"({"type":"Alert","data":)" + kRow + "}", ServerMessage::Kind::Alert},
      {R"({"data":)" + kRow + R"(,"type":"Alert"})", ServerMessage::Kind::Alert},
      {R"({"type":"Alert","data":)" + kRow.substr(0, kRow.size() - 1) +
           R"(,"extra":[1,{"a":2}],"more":null}})",
       ServerMessage::Kind::Alert},
      {R"({"type":"NewsContext","data":)" + kContext + "}", ServerMessage::Kind::NewsContext},
      {R"({"type":"Status","data":{"connected":true}})", ServerMessage::Kind::Status},
      {R"({"data":{"connected":false,"why":"upstream"},"type":"Status","seq":7})",
       ServerMessage::Kind::Status},
      {R"({"type":"Ping"})", ServerMessage::Kind::Ping},
      {R"({"type":"Ping","data":null})", ServerMessage::Kind::Ping},
      {R"(  {"type":"Ping"}  )"
       "\n",
       ServerMessage::Kind::Ping},
  };
  for (const auto& c : cases) {
    auto parsed = parse_server_message(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences the value.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error;
    EXPECT_EQ(parsed.value->kind, c.kind) << c.text;
  }
  // Data first is the harder order: the content is met before the type that says how to decode it.
  // The fields are checked here, since the loop above compares kinds only.
  auto alert = parse_server_message(R"({"data":)" + kRow + R"(,"type":"Alert"})");
  EXPECT_EQ(alert.value->alert->symbol, "ABCD");
  EXPECT_EQ(alert.value->alert->tier, types::QualityTier::B);
  // Both values of the flag are decoded, one in each key order, so a fixed default could not
  // satisfy both checks.
  auto status = parse_server_message(R"({"data":{"connected":false},"type":"Status"})");
  EXPECT_FALSE(status.value->connected);
  status = parse_server_message(R"({"type":"Status","data":{"connected":true}})");
  EXPECT_TRUE(status.value->connected);
  auto context = parse_server_message(R"({"type":"NewsContext","data":)" + kContext + "}");
  EXPECT_EQ(context.value->news_context.symbol, "ABCD");
  EXPECT_EQ(context.value->news_context.keywords, std::vector<std::string>{"merger"});
}

TEST(ServerMessage, RejectsMalformedMessages) {
  std::string without_symbol = kRow;
  // The erased text is 16 bytes long: 8 for the quoted name, 1 for the colon, 6 for the quoted
  // value and 1 for the comma. What is left is still valid JSON, so the rejection comes from the
  // absent field and not from broken syntax.
  without_symbol.erase(without_symbol.find(R"("symbol":"ABCD",)"), 16);
  const std::string cases[] = {
      R"({"type":"Ping","data":{}})",
      R"({"type":"alert","data":)" + kRow + "}",
      R"({"type":"Alert","data":)" + without_symbol + "}",
      R"({"type":"Alert","data":[)" + kRow + "]}",
      R"({"type":"Alert"})",
      R"({"type":"Alert","data":null})",
      R"({"type":"Status","data":{}})",
      R"({"type":"Status","data":{"connected":true,"connected":false}})",
      R"({"type":"Status","data":{"connected":"yes"}})",
      R"({"type":"NewsContext","data":{"symbol":"X"}})",
      R"({"type":"Pong"})",
      R"({"data":null})",
      R"({"type":"Ping","type":"Ping"})",
      R"({"type":"Ping","data":null,"data":null})",
      // The content is decoded where it is met; what follows it is still checked.
      R"({"type":"Alert","data":)" + kRow + R"(,"type":"Alert"})",
      R"({"type":"Status","data":{"connected":true},"data":{"connected":true}})",
      R"({"type":"Alert","data":)" + kRow + R"(,"x":[1,]})",
      R"({"type":"Ping"} {"type":"Ping"})",
      R"({"type":"Ping"}x)",
      R"({"type":7})",
      R"(["Ping"])",
      "null",
      "not json",
      "",
  };
  // Every rejection must also carry an error text, not just a missing value.
  for (const auto& text : cases) {
    auto parsed = parse_server_message(text);
    EXPECT_FALSE(parsed) << text;
    EXPECT_FALSE(parsed.error.empty()) << text;
  }
}

TEST(ServerMessage, PongTexts) {
  EXPECT_EQ(kWsPong.size(), 15u);
  EXPECT_EQ(kQuicPong.size(), 18u);
}

// A rejected text goes into the log with its first KiB and its length, never whole: a server must not be
// able to grow the log by the size of what it sends.
TEST(ServerMessage, RejectedTextIsLoggedShortened) {
  logging::Capture capture;
  auto logger = logging::get("rejected-test");
  const std::string huge = std::string(100'000, 'x');
  const std::string small = "not json at all";
  boost::asio::io_context io;
  // Spawning from outside the io_context only queues the coroutines. They run inside io.run() on
  // this thread, and both strings outlive that call. Neither text is JSON, so both reach the parse
  // failure.
  for (const std::string* text : {&huge, &small})
    boost::asio::co_spawn(io, dispatch_server_text(*text, nullptr, *logger, kWebSocketDispatchTexts),
                          boost::asio::detached);
  io.run();

  auto lines = capture.lines();
  // Gives the first captured line holding both the failure prefix and the needle, or an empty
  // string when there is none.
  auto warn = [&](std::string_view needle) {
    auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("Failed to parse WebSocket message: ") != std::string::npos && l.find(needle) != std::string::npos;
    });
    return it == lines.end() ? std::string() : *it;
  };
  const std::string long_line = warn("(100000 bytes)");
  ASSERT_FALSE(long_line.empty()) << "no shortened line";
  EXPECT_LT(long_line.size(), 2048u);
  // A run longer than 1024 would match this search too, so it is the size limit above that shows
  // the text was cut.
  EXPECT_NE(long_line.find(std::string(1024, 'x') + "... (100000 bytes)"), std::string::npos);
  EXPECT_FALSE(warn(" - not json at all").empty()) << "a short text is logged whole";

  // The cut never splits a character: 1023 ASCII bytes, then a two-byte character across the limit.
  const std::string accented = std::string(1023, 'a') + "\xc3\xa9" + std::string(10, 'b');
  // A cut at 1024 would fall between the two bytes of the accented letter, so it moves back to
  // 1023. The length reported is that of the full text: 1023 + 2 + 10 = 1035.
  EXPECT_EQ(logged_text(accented), std::string(1023, 'a') + "... (1035 bytes)");
  // Exactly 1024 bytes still fits, so nothing is cut and no length is added.
  EXPECT_EQ(logged_text(std::string(1024, 'c')), std::string(1024, 'c'));
}

}  // namespace
}  // namespace quorvane::core
