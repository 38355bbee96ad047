// Reading records through a field table: lookup, repeated keys up to the 64th field, escaped keys.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json_reader.hpp"

namespace quorvane::json {
namespace {

// 64 keys "k00".."k63" plus, at the end, none: the table is full.
constexpr std::size_t kKeyCount = 64;
// Holds the key texts back to back, three characters each and no terminators: i = 37 puts 'k',
// '3', '7' at positions 111 to 113. It is a namespace-scope array because the constant views in
// kKeyNames point into it, and constant expressions may only keep pointers to static storage.
constexpr std::array<char, kKeyCount* 3> kKeyChars = [] {
  std::array<char, kKeyCount * 3> chars{};
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    chars[i * 3] = 'k';
    chars[i * 3 + 1] = static_cast<char>('0' + i / 10);
    chars[i * 3 + 2] = static_cast<char>('0' + i % 10);
  }
  return chars;
}();
// The length 3 is passed explicitly because nothing ends a key inside kKeyChars; a view built from
// the pointer alone would run on into the next keys.
constexpr std::array<std::string_view, kKeyCount> kKeyNames = [] {
  std::array<std::string_view, kKeyCount> names{};
  for (std::size_t i = 0; i < kKeyCount; ++i) names[i] = std::string_view(kKeyChars.data() + i * 3, 3);
  return names;
}();
// With 64 fields the highest index is 63, so the field mask uses its last bit; the tests below
// lean on k63 for that edge.
constexpr FieldTable<kKeyCount> kFull(kKeyNames);

// Keys of different lengths that share beginnings, as record keys do.
constexpr FieldTable<6> kShared(std::array<std::string_view, 6>{
    "volume", "volume_display", "volume_ratio", "tier", "tier_display", "session_volume_display"});

// What one read yields: `keys` is the mask of table fields that were present, `values` the (table
// index, number) pairs in the order the callback received them.
struct Seen {
  std::uint64_t keys = 0;
  std::vector<std::pair<int, std::int64_t>> values;
};

// Reads a whole document as one object of integers. Only keys found in the table reach the
// callback, and a value that is no integer ends the read, with the message returned in the
// result's `error`.
template <std::size_t N>
Parsed<Seen> read(std::string_view text, const FieldTable<N>& table) {
  return parse_document<Seen>(text, [&](Value root) {
    Seen seen;
    seen.keys = read_fields(read_object(root, "test"), table, [&](int index, Value v) {
      seen.values.emplace_back(index, read_i64(v, table.name(index)));
    });
    return seen;
  });
}

TEST(FieldTable, FindsEveryKeyAndNothingElse) {
  for (std::size_t i = 0; i < kKeyCount; ++i) EXPECT_EQ(kFull.find(kKeyNames[i]), static_cast<int>(i));
  // Near misses around the three-character names: too short, too long, one past the last key
  // (k64), wrong case, wrong first letter and a trailing space.
  const char* unknown[] = {"", "k", "k6", "k64", "k630", "K63", "j63", "k6 "};
  for (const char* k : unknown) EXPECT_EQ(kFull.find(k), -1) << k;

  for (std::size_t i = 0; i < kShared.size(); ++i)
    EXPECT_EQ(kShared.find(kShared.name(i)), static_cast<int>(i));
  // These are names cut short, lengthened, or changed in only their first or last character, plus
  // a 41-character key, longer than the longest name (22).
  const std::string near[] = {"volum",
                              "volume_",
                              "volume_displa",
                              "volume_displayx",
                              "volume_ratiO",
                              "tier_",
                              "tie",
                              "tiers",
                              "vier",
                              "session_volume_displaz",
                              "session_volume",
                              "xolume_display",
                              std::string(41, 'v')};
  for (const auto& k : near) EXPECT_EQ(kShared.find(k), -1) << k;
  // The quoted key comes with its colon, ready to be put in front of a value.
  EXPECT_EQ(kShared.quoted_key(2), "\"volume_ratio\":");
}

TEST(FieldTable, ReadsFieldsAndRejectsRepeatedKeys) {
  // The object is left open on purpose, so that each case can append further fields and its own
  // closing brace.
  std::string all = "{";
  for (std::size_t i = 0; i < kKeyCount; ++i)
    all += (i ? ",\"" : "\"") + std::string(kKeyNames[i]) + "\":" + std::to_string(i);
  // The k63 inside `other` belongs to a nested object under an unknown key, so it must neither
  // count as a repeat of the outer k63 nor add a value.
  auto full = read(all + ",\"other\":[1,{\"k63\":0}]}", kFull);
  ASSERT_TRUE(full) << full.error;
  EXPECT_EQ(full.value->keys, ~std::uint64_t{0});
  ASSERT_EQ(full.value->values.size(), kKeyCount);
  EXPECT_EQ(full.value->values.back(), std::make_pair(63, std::int64_t{63}));

  struct Case {
    std::string text;
    const char* error;  // empty when the text is accepted
  };
  // k63 and k00 are repeated after a full set of fields, which checks the last and the first bit
  // of the mask. In the accepted case k63, k64 and k630 share a beginning but are three different
  // keys.
  const Case cases[] = {
      {all + ",\"k63\":1}", "duplicate field `k63`"},
      {all + ",\"k00\":1}", "duplicate field `k00`"},
      {R"({"k63":1,"k6\u0033":2})", "duplicate field `k63`"},  // the same key, escaped
      {R"({"k6\u0033":1,"k63":2})", "duplicate field `k63`"},
      {R"({"x":1,"y":2,"x":3})", "duplicate field `x`"},  // unknown keys too
      {R"({"a\"b":1,"a\u0022b":2})", "duplicate field `a\"b`"},
      {R"({"k63":1,"k64":1,"k630":1})", ""},
      {R"({"k01":1.5})", "invalid value for `k01`: expected an integer"},
  };
  for (const auto& c : cases) {
    auto parsed = read(c.text, kFull);
    if (*c.error == '\0') {
      EXPECT_TRUE(parsed) << c.text << ": " << parsed.error;
    } else {
      EXPECT_FALSE(parsed) << c.text;
      // Only the beginning of the message is compared, so any detail after the expected text is
      // left open.
      EXPECT_EQ(parsed.error.substr(0, std::string_view(c.error).size()), c.error) << c.text;
    }
  }
  // Keys read from the document are compared in whole words: near misses of every length stay unknown,
  // among them keys that differ from a name in one character of the first, second or third word only.
  auto near = read(
      R"({"volume_displa":"x","volume_displayx":[],"volume_ratiO":1,"tier_":{},"tie":null,)"
      R"("session_volume_displaz":2,"volxme_display":1,"volume_dxsplay":1,"session_volume_dizplay":1,"volume_display":14,"tier":4,"vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv":0})",
      kShared);
  ASSERT_TRUE(near) << near.error;
  // Unknown keys leave no bit, and their string, array, object and null values raise no error
  // although the callback would accept only integers.
  EXPECT_EQ(near.value->keys, kShared.bit(1) | kShared.bit(3));
  EXPECT_EQ(near.value->values, (std::vector<std::pair<int, std::int64_t>>{{1, 14}, {3, 4}}));

  auto escaped = read(R"({"k6\u0033":7,"volume":1})", kFull);
  ASSERT_TRUE(escaped) << escaped.error;
  // The escaped key is matched by its unescaped text k63, while `volume`, a name from the other
  // table, is unknown here and sets nothing.
  EXPECT_EQ(escaped.value->keys, kFull.bit(63));
}

TEST(FieldTable, RequiredKeysAreReportedInTableOrder) {
  // The mask is put together from the last field to the first to show that the reported key
  // follows the table, not the order in which the bits were combined.
  auto required = kFull.bit(63) | kFull.bit(5) | kFull.bit(0);
  // check_required is called outside parse_document here, so its DecodeError has to be caught by
  // hand; an empty text means that nothing was thrown.
  auto missing = [&](std::uint64_t seen) -> std::string {
    try {
      check_required(kFull, required, seen);
    } catch (const DecodeError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(missing(0), "missing field `k00`");
  // With k00 seen, the lowest field still absent is k05; k63 is named only once both others are
  // there.
  EXPECT_EQ(missing(kFull.bit(0)), "missing field `k05`");
  EXPECT_EQ(missing(kFull.bit(0) | kFull.bit(5)), "missing field `k63`");
  EXPECT_EQ(missing(required), "");
}


// Strings are taken from the document where they have no escapes and unescaped where they do; fields
// in any order (not only the table's) are found, and the texts stay valid while the document is read.
TEST(FieldTable, ReadsStringsWithAndWithoutEscapesInAnyKeyOrder) {
  struct Case {
    std::string text;
    std::vector<std::pair<int, std::string>> values;  // empty when the text is rejected
    const char* error;
  };
  const std::string long_plain(100, 'x');
  // Expected values stand in document order, not table order: with `tier` first, index 3 comes
  // before index 0. A string with an invalid escape such as \x gets the same message as a value of
  // another type.
  const Case cases[] = {
      {R"({"volume":"plain","tier":""})", {{0, "plain"}, {3, ""}}, ""},
      {R"({"tier":"a\"b\\c\u00e9\n","volume":"\u0041"})", {{3, "a\"b\\c\xC3\xA9\n"}, {0, "A"}}, ""},
      {"{\"tier_display\":\"" + long_plain + "\",\"volume_ratio\":\"1234567\\\\\"}",
       {{4, long_plain}, {2, "1234567\\"}},
       ""},
      {R"({"session_volume_display":"s","volume_display":"v","volume":"w","tier":"t"})",
       {{5, "s"}, {1, "v"}, {0, "w"}, {3, "t"}},
       ""},
      {R"({"volume":"a\x"})", {}, "invalid value for `volume`: expected a string"},
      {R"({"volume":5})", {}, "invalid value for `volume`: expected a string"},
      {R"({"volume":null})", {}, "invalid value for `volume`: expected a string"},
      {R"({"volume":"a","volume_display":"b","volume":"c"})", {}, "duplicate field `volume`"},
  };
  for (const auto& c : cases) {
    // All views are gathered before any is copied, so a later string that overwrote the text of an
    // earlier one would show up as a wrong value.
    auto parsed = parse_document<std::vector<std::pair<int, std::string>>>(c.text, [&](Value root) {
      std::vector<std::pair<int, std::string_view>> views;
      read_fields(read_object(root, "test"), kShared,
                  [&](int index, Value& v) { views.emplace_back(index, read_string_view(v, kShared.name(index))); });
      // The copies into std::string must be made inside this callback, because the views are only
      // good while the document is being read.
      return std::vector<std::pair<int, std::string>>(views.begin(), views.end());
    });
    if (*c.error == '\0') {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error;
      EXPECT_EQ(*parsed.value, c.values) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error.substr(0, std::string_view(c.error).size()), c.error) << c.text;
    }
  }
}
}  // namespace
}  // namespace quorvane::json
