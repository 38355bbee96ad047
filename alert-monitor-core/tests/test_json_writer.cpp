#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json_writer.hpp"

using quorvane::json::Writer;

TEST(JsonWriter, NumbersUseShortestRoundTripText) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.35, "0.35"}, {1.0, "1.0"},     {-2.5, "-2.5"}, {1e21, "1e21"},
      {1.5e-7, "1.5e-7"}, {123456789.0, "123456789.0"}, {0.1 + 0.2, "0.30000000000000004"},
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
  w.begin_array().number(std::nan("")).number(std::numeric_limits<double>::infinity()).number_f32(
      -std::numeric_limits<float>::infinity());
  w.end_array();
  EXPECT_EQ(nonfinite, "[null,null,null]");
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
  for (const auto& c : cases) {
    std::string out;
    Writer(out).string(c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriter, CompactAndPrettyForms) {
  auto build = [](Writer& w) {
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

  std::string pretty;
  Writer p(pretty, 2);
  build(p);
  EXPECT_EQ(pretty,
            "{\n  \"a\": -3,\n  \"list\": [\n    \"x\",\n    \"y\"\n  ],\n  \"empty\": [],\n"
            "  \"none\": null,\n  \"u\": 18446744073709551615,\n  \"b\": true\n}");
}
