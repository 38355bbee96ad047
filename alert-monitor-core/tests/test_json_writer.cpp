#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json_writer.hpp"

using quorvane::json::CompactWriter;
using quorvane::json::Writer;

namespace {

// The text `build` writes, through Writer and through CompactWriter, which must agree.
template <typename Build>
std::string written(Build build) {
  std::string out;
  Writer w(out);
  build(w);
  std::string buffer;
  CompactWriter c(buffer);
  build(c);
  EXPECT_EQ(c.text(), out);
  return out;
}

// std::to_chars' shortest text, with the exponent as "e21" / "e-7" and ".0" after integral values.
template <typename F>
std::string reference_text(F v) {
  char buf[64];
  std::string text(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  auto e = text.find('e');
  if (e == std::string::npos) return text.find('.') == std::string::npos ? text + ".0" : text;
  std::string exp = text.substr(e + 1);
  bool negative = exp[0] == '-';
  exp.erase(0, exp.find_first_not_of("+-0"));
  return text.substr(0, e + 1) + (negative ? "-" : "") + (exp.empty() ? "0" : exp);
}

}  // namespace

TEST(JsonWriter, NumbersUseShortestRoundTripText) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.35, "0.35"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {1e21, "1e21"},
      {1.5e-7, "1.5e-7"},
      {123456789.0, "123456789.0"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer(out).number(c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
  std::string f32;
  Writer(f32).number_f32(0.35f);
  EXPECT_EQ(f32, "0.35");
  std::string nonfinite;
  Writer w(nonfinite);
  w.begin_array()
      .number(std::nan(""))
      .number(std::numeric_limits<double>::infinity())
      .number_f32(-std::numeric_limits<float>::infinity());
  w.end_array();
  EXPECT_EQ(nonfinite, "[null,null,null]");
}

// The writer's quick path for short decimals must give exactly the general path's text.
TEST(JsonWriter, NumberTextIsTheShortestRoundTripForManyValues) {
  std::vector<double> doubles = {0.001,
                                 -0.001,
                                 0.00099999999999999,
                                 0.0099999999999999999,
                                 0.0001,
                                 0.00012,
                                 0.00123,
                                 0.1,
                                 0.5,
                                 0.35,
                                 12.34,
                                 99999.99,
                                 100000.0,
                                 1e14 + 0.5,
                                 999999999999999.9,
                                 123456789012345.6,
                                 1e15 - 0.125,
                                 4.35,
                                 2.675,
                                 1.005,
                                 0.3,
                                 0.1 + 0.2};
  std::vector<float> floats = {0.001f,    0.0001f,   0.00012f,    0.7f,        0.75f, -0.35f,
                               123456.7f, 999999.9f, 0.1f + 0.2f, 16777216.0f, 1e6f,  3.14159f};
  std::mt19937_64 rng(20251215);
  // Decimals of 1 to 17 digits at magnitudes from 1e-6 to 1e17, read as the nearest double and float.
  for (int i = 0; i < 60000; ++i) {
    std::uint64_t digits = rng() % 100000000000000000ull >> (rng() % 57);
    int exponent = static_cast<int>(rng() % 24) - 22;
    std::string text = std::to_string(digits) + "e" + std::to_string(exponent);
    double d = std::strtod(text.c_str(), nullptr);
    doubles.push_back(rng() % 2 ? -d : d);
    floats.push_back(std::strtof(text.c_str(), nullptr));
  }
  // Arbitrary bit patterns between 1e-4 and 1e16.
  for (int i = 0; i < 20000; ++i) {
    double d =
        std::ldexp(0.5 + static_cast<double>(rng() >> 11) * 0x1p-54, static_cast<int>(rng() % 68) - 13);
    doubles.push_back(d);
    floats.push_back(static_cast<float>(d));
  }
  for (double d : doubles) {
    std::string out = written([d](auto& w) { w.number(d); });
    ASSERT_EQ(out, reference_text(d)) << reference_text(d);
    ASSERT_EQ(std::strtod(out.c_str(), nullptr), d) << out;
  }
  for (float f : floats) {
    std::string out = written([f](auto& w) { w.number_f32(f); });
    ASSERT_EQ(out, reference_text(f)) << reference_text(f);
  }
}

TEST(JsonWriter, StringsAreEscaped) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
      {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
      {"\xc3\xa9 / </script>", "\"\xc3\xa9 / </script>\""},
  };
  for (const auto& c : cases) EXPECT_EQ(written([&](auto& w) { w.string(c.in); }), c.out);
  // One byte of interest at every position of texts around the eight- and sixteen-byte steps of the scan.
  const std::pair<char, const char*> bytes[] = {
      {'"', "\\\""},       {'\\', "\\\\"}, {'\n', "\\n"},    {'\x01', "\\u0001"},
      {'\x1f', "\\u001f"}, {' ', " "},     {'\x7f', "\x7f"}, {'\xc3', "\xc3"},
  };
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t pos = 0; pos < length; ++pos) {
      for (const auto& [byte, escaped] : bytes) {
        std::string in(length, 'a');
        in[pos] = byte;
        std::string out = written([&](auto& w) { w.string(in); });
        EXPECT_EQ(out, "\"" + std::string(pos, 'a') + escaped + std::string(length - pos - 1, 'a') + "\"")
            << "length " << length << ", position " << pos << ", byte " << static_cast<int>(byte);
      }
    }
  }
}

TEST(JsonWriter, MalformedUtf8IsMendedAndValidTextKept) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
    bool mended;
  } cases[] = {
      {"plain ascii", "plain ascii", false},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xb0", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xb0",
       false},                                 // 2, 3, 4 bytes
      {"a\xffz", "a" + fffd + "z", true},      // never a UTF-8 byte
      {"a\x80\x80z", "a" + fffd + "z", true},  // continuation bytes without a lead
      {"a\xe2\x82z", "a" + fffd + "z", true},  // a sequence cut short
      {"\xe2\x82", fffd, true},                // ... at the end of the text
      {"\xc0\xaf", fffd, true},                // overlong form of '/'
      {"\xed\xa0\x80", fffd, true},            // a surrogate
      {"\xf4\x90\x80\x80", fffd, true},        // above U+10FFFF
      {"[\"\xc3\xa9\",\"\xc3\"]", "[\"\xc3\xa9\",\"" + fffd + "\"]", true},
  };
  for (auto c : cases) {
    const std::string in = c.in;
    EXPECT_EQ(quorvane::json::mend_utf8(c.in), c.mended) << in;
    EXPECT_EQ(c.in, c.out) << in;
  }
}

TEST(JsonWriter, CompactAndPrettyForms) {
  auto build = [](auto& w) {
    w.begin_object();
    w.key("a").integer(-3);
    w.key("list").string_array({"x", "y"});
    w.key("empty").begin_array().end_array();
    w.key("none").opt_string(std::nullopt);
    w.key("u").uinteger(18446744073709551615ull);
    w.key("b").boolean(true);
    w.end_object();
  };
  std::string compact;
  Writer c(compact);
  build(c);
  EXPECT_EQ(compact, R"({"a":-3,"list":["x","y"],"empty":[],"none":null,"u":18446744073709551615,"b":true})");
  EXPECT_EQ(written(build), compact);

  std::string pretty;
  Writer p(pretty, 2);
  build(p);
  EXPECT_EQ(pretty,
            "{\n  \"a\": -3,\n  \"list\": [\n    \"x\",\n    \"y\"\n  ],\n  \"empty\": [],\n"
            "  \"none\": null,\n  \"u\": 18446744073709551615,\n  \"b\": true\n}");
}

// Separators stay right through nesting: containers opened first thing in their level or after an
// element, and an element after each closed container.
TEST(JsonWriter, NestingKeepsEachLevelsSeparators) {
  for (int depth : {1, 2, 3, 10}) {
    std::string expected;
    std::string out = written([&](auto& w) {
      expected.clear();
      for (int i = 0; i < depth; ++i) {
        w.begin_array();
        expected += "[";
        if (i % 2 == 0) {  // even levels hold a number before the next level
          w.integer(i);
          expected += std::to_string(i) + (i + 1 < depth ? "," : "");
        }
      }
      for (int i = depth - 1; i > 0; --i) {
        w.end_array();
        w.boolean(true);  // after every closed level, one more element in the level around it
        expected += "],true";
      }
      w.end_array();
      expected += "]";
    });
    EXPECT_EQ(out, expected) << "depth " << depth;
  }
}

// The compact writer grows its buffer for long texts (a string's escaped form may be six times its length)
// and, given a buffer it wrote before, writes from its start.
TEST(JsonWriter, CompactWriterGrowsAndReusesItsBuffer) {
  std::string buffer;
  std::string controls(3000, '\x01');
  std::string expected = "[\"";
  for (int i = 0; i < 3000; ++i) expected += "\\u0001";
  expected += "\",\"" + std::string(5000, 'x') + "\"]";
  for (int round = 0; round < 2; ++round) {
    CompactWriter w(buffer);
    w.begin_array().string(controls).string(std::string(5000, 'x')).end_array();
    EXPECT_EQ(w.text(), expected);
  }
  CompactWriter again(buffer);
  again.begin_object().key("k\"").null().end_object();
  EXPECT_EQ(again.text(), R"({"k\"":null})");
}
