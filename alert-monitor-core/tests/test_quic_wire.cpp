// The pure pieces of the QUIC alert stream: URL parsing, UTF-8 checking, the auth line and framing.

#include <gtest/gtest.h>

#include <vector>

#include <simdjson.h>

#include "quic_wire.hpp"

namespace {

TEST(QuicWire, DatagramRunsAreEqualSizedButTheLast) {
  using quorvane::core::datagram_run_end;
  // The function returns the index one past the last packet of the run that starts at the given
  // position.
  struct Case {
    std::vector<std::size_t> lengths;
    // The most packets one run may hold: five equal packets with a limit of 2 split at 2, 4 and 5.
    std::size_t limit;
    std::vector<std::size_t> ends;  // the runs' ends, walking from the start
  };
  // In the last case the first run is 50, 50, 50, 40: the 40 is shorter, so it joins the run and
  // closes it at 4. The next 40 starts a new run, which the 30 closes at 6.
  const Case cases[] = {
      {{1200}, 64, {1}},
      {{1200, 1200, 1200}, 64, {3}},
      {{1200, 1200, 700}, 64, {3}},            // the last of a run may be shorter
      {{1200, 700, 1200, 1200}, 64, {2, 4}},   // but nothing follows a shorter one
      {{700, 1200, 1200}, 64, {1, 3}},         // nor a longer one
      {{1200, 1200, 1200, 1200, 1200}, 2, {2, 4, 5}},
      {{50, 50, 50, 40, 40, 30}, 64, {4, 6}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> ends;
    // Each run starts where the previous one ended, so the function must return more than the
    // position it was given or this walk would not end.
    for (std::size_t at = 0; at < c.lengths.size(); at = ends.back())
      ends.push_back(datagram_run_end(c.lengths, at, c.limit));
    EXPECT_EQ(ends, c.ends) << c.lengths.size() << " packets, limit " << c.limit;
  }
}

TEST(QuicWire, ParsesUrls) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: valid
    const char* host;
    std::uint16_t port;
    bool ip;
  };
  // Brackets around an IPv6 address are stripped from the host, port 0 is accepted, and a bad port
  // is reported the same way for an address as for a name.
  const Case cases[] = {
      {"quic://127.0.0.1:4433", nullptr, "127.0.0.1", 4433, true},
      {"quic://[::1]:4433", nullptr, "::1", 4433, true},
      {"quic://alerts.example:4433", nullptr, "alerts.example", 4433, false},
      {"quic://localhost:0", nullptr, "localhost", 0, false},
      {"quic://alerts.example", "QUIC URL must include port: alerts.example", "", 0, false},
      {"quic://alerts.example:99999", "Invalid port '99999': number too large to fit in target type", "", 0, false},
      {"quic://alerts.example:44x", "Invalid port '44x': invalid digit found in string", "", 0, false},
      {"quic://alerts.example:", "Invalid port '': cannot parse integer from empty string", "", 0, false},
      {"quic://127.0.0.1:99999", "Invalid port '99999': number too large to fit in target type", "", 0, false},
      {"ws://alerts.example:4433", "QUIC URL must start with quic://", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = quorvane::core::parse_quic_url(c.url);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_EQ(std::get<std::string>(r), c.error);
    } else {
      // The streamed text is evaluated just when the assertion fails, and then the variant does
      // hold the string.
      ASSERT_TRUE(std::holds_alternative<quorvane::core::QuicTarget>(r)) << std::get<std::string>(r);
      const auto& t = std::get<quorvane::core::QuicTarget>(r);
      EXPECT_EQ(t.server_name, c.host);
      EXPECT_EQ(t.port, c.port);
      // The address is filled in for a literal IP alone; a name, even localhost, leaves it empty.
      EXPECT_EQ(t.ip.has_value(), c.ip);
    }
  }
}

TEST(QuicWire, Utf8Checking) {
  struct Case {
    std::string bytes;
    const char* error;
  };
  // "Incomplete" means the text ended inside a sequence that was valid so far, as with the bytes
  // e2 82 after "x". When another character follows instead, the same two bytes are an invalid
  // sequence of length 2. A byte that cannot start a sequence, such as ff or c0, counts as length
  // 1.
  const Case cases[] = {
      {"plain {\"a\":1}", nullptr},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88", nullptr},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
  };
  for (const auto& c : cases) {
    auto err = quorvane::core::utf8_error(c.bytes);
    if (c.error) {
      ASSERT_TRUE(err.has_value()) << c.bytes;
      EXPECT_EQ(*err, c.error);
    } else {
      EXPECT_FALSE(err.has_value()) << *err;
    }
  }
}

TEST(QuicWire, AuthLineKeepsItsShapeWhateverTheKey) {
  EXPECT_EQ(quorvane::core::quic_auth_line("abc"), "{\"action\":\"auth\",\"api_key\":\"abc\"}\n");
  // Copied in unescaped, the fifth key would close its string and add a second "action" member.
  // Parsing the line back shows that it stays plain data.
  for (std::string key : {"", "plain", "q\"uote", "back\\slash", "\",\"action\":\"admin", "line\nfeed"}) {
    std::string line = quorvane::core::quic_auth_line(key);
    ASSERT_EQ(line.back(), '\n');
    // The line feed ends the message, so one inside the key has to be escaped or the line would be
    // cut in two.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line only";
    simdjson::ondemand::parser parser;
    // simdjson may read past the end of its input, and padded_string provides the spare bytes for
    // that.
    simdjson::padded_string text(line.substr(0, line.size() - 1));
    auto doc = parser.iterate(text);
    std::string_view action, got;
    // get() returns an error code that is zero on success, so false means the field was read.
    ASSERT_FALSE(doc["action"].get_string().get(action));
    ASSERT_FALSE(doc["api_key"].get_string().get(got));
    EXPECT_EQ(action, "auth");
    EXPECT_EQ(got, key);
  }
}

TEST(QuicWire, AuthReplyAndLengthPrefix) {
  EXPECT_TRUE(quorvane::core::quic_auth_accepted(R"({"ok":true})"));
  EXPECT_TRUE(quorvane::core::quic_auth_accepted(R"({"status":"ok"})"));
  // The status value is compared with regard to case.
  EXPECT_FALSE(quorvane::core::quic_auth_accepted(R"({"status":"OK"})"));
  EXPECT_FALSE(quorvane::core::quic_auth_accepted("ok"));
  // The values sit at the edges of one byte, at the largest payload length and one above it, and
  // at the top of the 32-bit range. Encoding does not enforce the payload limit.
  for (std::uint32_t n : {0u, 1u, 255u, 256u, 1'000'000u, 1'000'001u, 0xFFFFFFFFu}) {
    auto bytes = quorvane::core::encode_quic_length(n);
    EXPECT_EQ(quorvane::core::decode_quic_length(bytes), n);
  }
  // The round trip above would pass with either byte order; this fixes the most significant byte
  // first.
  EXPECT_EQ(quorvane::core::encode_quic_length(0x01020304), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

TEST(QuicWire, ScansControlLinesInPieces) {
  using Status = quorvane::core::QuicLineScan::Status;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // as they arrive
    std::size_t max;
    Status status;     // after the last piece
    std::string line;  // what was taken into the line
    // Counts bytes of the last piece alone, including the line feed, so the caller knows where
    // unread data starts.
    std::size_t last_consumed;
  };
  // The first line is 15 characters plus the line feed, so 16 bytes are consumed and "next" is
  // left over. The line feed does not count towards the limit: eight characters fit a limit of 8.
  // A ninth is consumed but not stored, so "56789" after "1234" gives 5 consumed and a line of
  // "12345678".
  const Case cases[] = {
      {"whole line", {"{\"status\":\"ok\"}\nnext"}, 4096, Status::Complete, "{\"status\":\"ok\"}", 16},
      {"line in three pieces", {"{\"sta", "tus\":", "\"ok\"}\n"}, 4096, Status::Complete, "{\"status\":\"ok\"}", 6},
      {"no line feed yet", {"abc", "def"}, 4096, Status::Partial, "abcdef", 3},
      {"exactly the limit", {"1234", "5678\n"}, 8, Status::Complete, "12345678", 5},
      {"one byte over the limit", {"1234", "56789\n"}, 8, Status::TooLarge, "12345678", 5},
      {"over the limit in the first piece", {"123456789"}, 4, Status::TooLarge, "1234", 5},
      {"empty line", {"\nrest"}, 4, Status::Complete, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    quorvane::core::QuicLineScan scan;
    // The line builds up across calls and must start empty, while scan is overwritten, so the
    // checks below see the result for the last piece.
    for (const auto& piece : c.pieces) scan = quorvane::core::scan_quic_line(piece, line, c.max);
    EXPECT_EQ(scan.status, c.status);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(scan.consumed, c.last_consumed);
  }
}

}  // namespace
