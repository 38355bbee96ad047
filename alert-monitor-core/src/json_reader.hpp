#pragma once
// Strict JSON reading over simdjson On-Demand.
//
// The decoders built on these helpers share one set of rules: the whole text is exactly one JSON
// value (only white space may follow it), a key given twice in an object is an error, unknown keys
// are skipped (their values are still checked to be valid JSON), integers reject fractions and
// exponents and are range-checked, and a value of the wrong JSON type is an error.
//
// Inside a decoder a failure is thrown as DecodeError; the entry points catch it (and simdjson's
// own errors) and return a Parsed<T> holding the error text.

#include <boost/container/small_vector.hpp>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quorvane/types/core.hpp"

namespace quorvane::json {

// Result of a decoder: a value, or the reader's error text.
template <typename T>
struct Parsed {
  std::optional<T> value;
  std::string error;

  bool ok() const { return value.has_value(); }
  explicit operator bool() const { return ok(); }
  static Parsed success(T v) { return Parsed{std::move(v), {}}; }
  static Parsed failure(std::string e) { return Parsed{std::nullopt, std::move(e)}; }
};

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Value = simdjson::ondemand::value;
using Object = simdjson::ondemand::object;

// Throws DecodeError with `what` and simdjson's text for `code`.
[[noreturn]] void invalid_json(simdjson::error_code code, std::string_view what);
// Throws DecodeError with `what` (and simdjson's text for `code`) when `code` is an error.
inline void check(simdjson::error_code code, std::string_view what) {
  if (code != simdjson::SUCCESS) [[unlikely]]
    invalid_json(code, what);
}

// True (and the value consumed) when `v` is JSON null.
inline bool is_null(Value& v) {
  bool null = false;
  check(v.is_null().get(null), "value");
  return null;
}

// Typed reads; `key` only names the value in error texts. Values are taken by reference: a copy of a
// value that simdjson has just written field by field is read back whole, which stalls the CPU on
// every field (overloads for temporaries follow below).
std::string read_string(Value& v, std::string_view key);
// The unescaped string, valid while the document is being read.
inline std::string_view read_string_view(Value& v, std::string_view key);
// The same for a string with escapes or a value of another type (the error), through simdjson's unescaping.
std::string_view read_unescaped_string_view(Value& v, std::string_view key);
bool read_bool(Value& v, std::string_view key);
double read_f64(Value& v, std::string_view key);  // any JSON number
float read_f32(Value& v, std::string_view key);   // any JSON number, rounded to single precision
std::int64_t read_i64(Value& v, std::string_view key);
std::uint64_t read_u64(Value& v, std::string_view key);
std::vector<std::string> read_string_array(Value& v, std::string_view key);
// An RFC 3339 date-time string with an offset (or "Z").
types::OffsetDateTime read_date_time(Value& v, std::string_view key);

// Integer of type Int: an integer literal within Int's range.
template <typename Int>
Int read_int(Value& v, std::string_view key) {
  static_assert(std::is_integral_v<Int>);
  if constexpr (std::is_signed_v<Int>) {
    std::int64_t n = read_i64(v, key);
    if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max())
      throw DecodeError("number out of range for `" + std::string(key) + "`");
    return static_cast<Int>(n);
  } else {
    std::uint64_t n = read_u64(v, key);
    if (n > std::numeric_limits<Int>::max())
      throw DecodeError("number out of range for `" + std::string(key) + "`");
    return static_cast<Int>(n);
  }
}

// Optional values: JSON null gives none.
std::optional<std::string> read_opt_string(Value& v, std::string_view key);
// The same, stored in `out` (its earlier value replaced) without a temporary.
void read_opt_string_to(Value& v, std::string_view key, std::optional<std::string>& out);
std::optional<double> read_opt_f64(Value& v, std::string_view key);
std::optional<float> read_opt_f32(Value& v, std::string_view key);
template <typename Int>
std::optional<Int> read_opt_int(Value& v, std::string_view key) {
  if (is_null(v)) return std::nullopt;
  return read_int<Int>(v, key);
}

// Walks a value without using it, so that malformed JSON inside skipped values is still an error. The walk
// keeps its open arrays and objects on the heap, not on the thread's stack; a value nested more than 1024
// deep is an error.
void skip_value(Value& v);

// Reads `v` as an object (error naming `key` otherwise).
Object read_object(Value& v, std::string_view key);

// The same readers for temporaries.
inline std::string read_string(Value&& v, std::string_view key) { return read_string(v, key); }
inline std::string_view read_string_view(Value&& v, std::string_view key) { return read_string_view(v, key); }
inline bool read_bool(Value&& v, std::string_view key) { return read_bool(v, key); }
inline double read_f64(Value&& v, std::string_view key) { return read_f64(v, key); }
inline float read_f32(Value&& v, std::string_view key) { return read_f32(v, key); }
inline std::int64_t read_i64(Value&& v, std::string_view key) { return read_i64(v, key); }
inline std::uint64_t read_u64(Value&& v, std::string_view key) { return read_u64(v, key); }
inline std::vector<std::string> read_string_array(Value&& v, std::string_view key) {
  return read_string_array(v, key);
}
inline types::OffsetDateTime read_date_time(Value&& v, std::string_view key) {
  return read_date_time(v, key);
}
template <typename Int>
Int read_int(Value&& v, std::string_view key) {
  return read_int<Int>(v, key);
}
inline std::optional<std::string> read_opt_string(Value&& v, std::string_view key) {
  return read_opt_string(v, key);
}
inline std::optional<double> read_opt_f64(Value&& v, std::string_view key) { return read_opt_f64(v, key); }
inline std::optional<float> read_opt_f32(Value&& v, std::string_view key) { return read_opt_f32(v, key); }
template <typename Int>
std::optional<Int> read_opt_int(Value&& v, std::string_view key) {
  return read_opt_int<Int>(v, key);
}
inline void skip_value(Value&& v) { skip_value(v); }
inline Object read_object(Value&& v, std::string_view key) { return read_object(v, key); }

// Error text for a required key that was not given.
[[noreturn]] void missing_field(std::string_view key);

// Throws the error for a key given twice in one object.
[[noreturn]] void duplicate_field(std::string_view key);

// Tracks the keys of one object and rejects a repeated one.
class KeySet {
 public:
  // Throws DecodeError when `key` was seen before in this object.
  void add(std::string_view key);

 private:
  // Objects read this way have few keys: they stay in place, without an allocation per object.
  boost::container::small_vector<std::string_view, 16> seen_;
};

// The first quote or backslash at or after `p`, inside a padded simdjson document: the string that starts
// at `p` passed simdjson's structural checks, so its closing quote is there, and the document is followed
// by simdjson's padding, so reading whole words up to it stays in the buffer.
inline const char* find_quote_or_backslash(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  for (;; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    std::uint64_t quote = word ^ (kOnes * '"');
    std::uint64_t backslash = word ^ (kOnes * '\\');
    // High bit set in the byte of the first quote or backslash (bits above it may be set too).
    std::uint64_t hits = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHigh;
    if (hits != 0) return p + std::countr_zero(hits) / 8;
  }
}

// A string without escapes is its own unescaped text, so it is taken from the document as it stands,
// without simdjson's copy into its string buffer (the document's UTF-8 and control characters were
// checked when it was indexed).
inline std::string_view read_string_view(Value& v, std::string_view key) {
  const char* token = v.raw_json_token().data();  // does not consume the value
  if (*token == '"') {
    const char* begin = token + 1;
    const char* end = find_quote_or_backslash(begin);
    if (*end == '"') {
      simdjson::ondemand::raw_json_string raw;
      check(v.get_raw_json_string().get(raw), "string");  // moves past the value
      return {begin, static_cast<std::size_t>(end - begin)};
    }
  }
  return read_unescaped_string_view(v, key);
}

// The key of an object field, unescaped. A key without a backslash is its own unescaped text, so it is
// taken from the document as it stands; only keys with escapes go through simdjson's unescaping.
inline std::string_view field_key(simdjson::ondemand::field& field) {
  const char* begin = field.key().raw();
  const char* end = find_quote_or_backslash(begin);
  if (*end == '"') return {begin, static_cast<std::size_t>(end - begin)};
  std::string_view key;
  check(field.unescaped_key().get(key), "object key");
  return key;
}

// Calls fn(key, value) for every field of the object; fn returns false for a key it does not know,
// whose value is then skipped. A repeated key is an error.
template <typename F>
void for_each_field(Object obj, F&& fn) {
  KeySet keys;
  for (auto field_result : obj) {
    check(field_result.error(), "object field");
    // Used where it is (a copy of the field, stored in pieces and read back whole, stalls the CPU).
    simdjson::ondemand::field&& field = std::move(field_result).value_unsafe();
    std::string_view key = field_key(field);
    keys.add(key);
    Value& v = field.value();
    if (!fn(key, v)) skip_value(v);
  }
}

// The known keys of one record (at most 64), each with a field index: its position in the list.
// A key is found with one probe of a perfect hash (a multiplier chosen when the table is built, so
// that no two keys share a slot) and one comparison. No key may need escaping, which is also checked
// when the table is built, so that writers can copy a key's quoted form as it is.
template <std::size_t N>
class FieldTable {
 public:
  static_assert(N > 0 && N <= 64, "one bit per field in a 64-bit set");
  static constexpr std::size_t kMaxKeyLength = 40;

  consteval explicit FieldTable(const std::array<std::string_view, N>& names) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < N; ++i) {
      std::string_view name = names[i];
      if (name.empty() || name.size() > kMaxKeyLength) throw "field name empty or too long";
      for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') throw "field name needs escaping";
      for (std::size_t j = 0; j < i; ++j)
        if (names[j] == name) throw "field name listed twice";
      start_[i] = static_cast<std::uint16_t>(pos);
      length_[i] = static_cast<std::uint8_t>(name.size());
      quoted_[pos++] = '"';
      for (char c : name) quoted_[pos++] = c;
      quoted_[pos++] = '"';
      quoted_[pos++] = ':';
      for (std::size_t c = 0; c < name.size(); ++c) padded_[i * kMaxKeyLength + c] = name[c];
      for (std::size_t w = 0; w < kWords; ++w) {
        std::size_t valid = name.size() <= w * 8 ? 0 : std::min<std::size_t>(name.size() - w * 8, 8);
        masks_[i * kWords + w] = valid == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (valid * 8)) - 1;
      }
      words_ = std::max(words_, (name.size() + 7) / 8);
    }
    // Multipliers from a fixed sequence until one puts every key in a slot of its own.
    std::uint64_t candidate = 0x9E3779B97F4A7C15ull;
    for (int attempt = 0; attempt < 100000; ++attempt) {
      candidate = candidate * 6364136223846793005ull + 1442695040888963407ull;
      multiplier_ = candidate | 1;
      slots_.fill(kEmpty);
      bool clash = false;
      for (std::size_t i = 0; i < N && !clash; ++i) {
        std::size_t s = slot(quoted_.data() + start_[i] + 1, length_[i]);
        clash = slots_[s] != kEmpty;
        slots_[s] = static_cast<std::uint8_t>(i);
      }
      if (!clash) return;
    }
    throw "no perfect hash for these field names";
  }

  static constexpr std::size_t size() { return N; }
  static constexpr std::uint64_t bit(std::size_t index) { return std::uint64_t{1} << index; }

  // Index of `key`, or -1 for a key not in the table.
  [[gnu::always_inline]] constexpr int find(std::string_view key) const {
    if (key.empty() || key.size() > kMaxKeyLength) return -1;
    std::size_t i = slots_[slot(key.data(), key.size())];
    if (i == kEmpty || length_[i] != key.size() ||
        !same_bytes(quoted_.data() + start_[i] + 1, key.data(), key.size()))
      return -1;
    return static_cast<int>(i);
  }

  // The same for a key of n characters followed by at least kMaxKeyLength readable bytes (as a key inside
  // a padded document is): compared in whole words, masked to the key's length, without branches.
  [[gnu::always_inline]] int find_padded(const char* key, std::size_t n) const {
    if (n == 0 || n > kMaxKeyLength) return -1;
    std::size_t i = slots_[slot(key, n)];
    if (i == kEmpty || length_[i] != n) return -1;
    return same_as_name(i, key) ? static_cast<int>(i) : -1;
  }

  // True when the key text starting at `key` (just after its opening quote, inside a padded document) is
  // the name at `index`: the name's characters, then the closing quote. No name holds a quote or a
  // backslash, so that quote cannot be escaped and ends the key. Records are mostly written in table
  // order, so a reader tries the field after the last one first, without hashing the key.
  [[gnu::always_inline]] bool is_key_at(std::size_t index, const char* key) const {
    return key[length_[index]] == '"' && same_as_name(index, key);
  }

  constexpr std::string_view name(std::size_t index) const {
    return {quoted_.data() + start_[index] + 1, length_[index]};
  }
  // The key in quotes followed by a colon, e.g. "symbol": with the quotes.
  constexpr std::string_view quoted_key(std::size_t index) const {
    return {quoted_.data() + start_[index], length_[index] + 3u};
  }

 private:
  static constexpr std::size_t kSlotBits = 9;
  static constexpr std::uint8_t kEmpty = 0xFF;

  // Slot of a key of n >= 1 characters: its length and five of its characters, mixed by the multiplier.
  constexpr std::size_t slot(const char* k, std::size_t n) const {
    auto at = [k](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(k[i])); };
    std::size_t second = n > 1 ? 1 : 0;
    std::uint64_t signature =
        n | at(0) << 8 | at(second) << 16 | at(n / 2) << 24 | at(n - 1 - second) << 32 | at(n - 1) << 40;
    return static_cast<std::size_t>((signature * multiplier_) >> (64 - kSlotBits));
  }

  // The first length_[index] characters at `key` (followed by readable bytes) are the name's.
  [[gnu::always_inline]] bool same_as_name(std::size_t index, const char* key) const {
    const char* name = padded_.data() + index * kMaxKeyLength;
    const std::uint64_t* mask = masks_.data() + index * kWords;
    std::uint64_t diff = 0;
    for (std::size_t w = 0; w < words_; ++w)
      diff |= (load<std::uint64_t>(key + w * 8) & mask[w]) ^ load<std::uint64_t>(name + w * 8);
    return diff == 0;
  }

  template <typename Word>
  static constexpr Word load(const char* p) {
    if (std::is_constant_evaluated()) {
      Word w = 0;
      for (std::size_t i = 0; i < sizeof(Word); ++i)
        w |= static_cast<Word>(static_cast<unsigned char>(p[i])) << (8 * i);
      return w;
    }
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  // a[0, n) == b[0, n) for n >= 1, in whole words: overlapping first and last words, no reads past n.
  static constexpr bool same_bytes(const char* a, const char* b, std::size_t n) {
    if (n >= 8) {
      for (std::size_t i = 0; i + 8 < n; i += 8)
        if (load<std::uint64_t>(a + i) != load<std::uint64_t>(b + i)) return false;
      return load<std::uint64_t>(a + n - 8) == load<std::uint64_t>(b + n - 8);
    }
    if (n >= 4)
      return load<std::uint32_t>(a) == load<std::uint32_t>(b) &&
             load<std::uint32_t>(a + n - 4) == load<std::uint32_t>(b + n - 4);
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

  std::array<char, N*(kMaxKeyLength + 3)> quoted_{};
  std::array<std::uint16_t, N> start_{};
  std::array<std::uint8_t, N> length_{};
  static constexpr std::size_t kWords = kMaxKeyLength / 8;
  std::array<char, N * kMaxKeyLength> padded_{};   // names with zeros after them, kMaxKeyLength each
  std::array<std::uint64_t, N * kWords> masks_{};  // per name and word: the bytes that belong to the name
  std::size_t words_ = 0;                          // eight-byte words in the longest name
  std::array<std::uint8_t, std::size_t{1} << kSlotBits> slots_{};
  std::uint64_t multiplier_ = 0;
};

// Calls fn(index, value) for every field of the object whose key is in `table`; the values of other
// keys are skipped. A repeated key, known or not, is an error. Returns the set of known keys seen
// (FieldTable::bit of each index).
template <std::size_t N, typename F>
std::uint64_t read_fields(Object obj, const FieldTable<N>& table, F&& fn) {
  std::uint64_t seen = 0;
  // Only made when the object has keys outside the table (held by pointer: an empty std::optional of it
  // would still clear its whole storage for every object read).
  std::unique_ptr<KeySet> unknown;
  std::size_t next = 0;  // the field after the last known one, tried first
  for (auto field_result : obj) {
    check(field_result.error(), "object field");
    // Used where it is (a copy of the field, stored in pieces and read back whole, stalls the CPU).
    simdjson::ondemand::field&& field = std::move(field_result).value_unsafe();
    Value& v = field.value();
    // Every simdjson document is followed by SIMDJSON_PADDING readable bytes, as is_key_at and
    // find_padded need.
    const char* begin = field.key().raw();
    int index;
    if (next < N && table.is_key_at(next, begin)) [[likely]] {
      index = static_cast<int>(next);
    } else {
      // The key as written runs from its opening quote to the last quote before the value's colon. When
      // that text is in the table it has no escapes (no field name has a backslash), so it is the key.
      // Anything else (an unknown key, or one written with escapes) is unescaped and looked up again.
      const char* end = v.raw_json_token().data() - 1;
      while (*end != ':') --end;
      while (*end != '"') --end;
      std::string_view key(begin, static_cast<std::size_t>(end - begin));
      index = table.find_padded(key.data(), key.size());
      if (index < 0) [[unlikely]] {
        check(field.unescaped_key().get(key), "object key");
        index = table.find(key);
        if (index < 0) {
          if (!unknown) unknown = std::make_unique<KeySet>();
          unknown->add(key);
          skip_value(v);
          continue;
        }
      }
    }
    const auto i = static_cast<std::size_t>(index);
    std::uint64_t bit = table.bit(i);
    if ((seen & bit) != 0) duplicate_field(table.name(i));
    seen |= bit;
    next = i + 1;
    fn(index, v);
  }
  return seen;
}

// Throws the missing-field error for the first key of `table` (in table order) that is in `required`
// but not in `seen`.
template <std::size_t N>
void check_required(const FieldTable<N>& table, std::uint64_t required, std::uint64_t seen) {
  std::uint64_t missing = required & ~seen;
  if (missing != 0) missing_field(table.name(static_cast<std::size_t>(std::countr_zero(missing))));
}

// For variants without content: "data" absent or null.
void check_no_data(Value* data);

// Reads a tagged union {"type": <name>, "data": <content>}: the two keys in either order, other keys
// skipped, each key at most once, "type" required. fn(type, data) decodes the content; data is null
// when the key is absent. When "type" comes first (as servers write it) the content is decoded as it
// is met; otherwise the object is walked a second time for it, once the variant name is known.
template <typename T, typename F>
T read_tagged(Value root, F&& fn) {
  Object obj = read_object(root, "message");
  std::optional<std::string> type;
  std::optional<T> result;
  bool has_data = false;
  for_each_field(obj, [&](std::string_view k, Value& v) {
    if (k == "type") {
      type = read_string(v, k);
      return true;
    }
    if (k == "data") {
      has_data = true;
      if (type) result.emplace(fn(*type, &v));
      return true;  // otherwise decoded in a second walk
    }
    return false;
  });
  if (!type) missing_field("type");
  if (!has_data) return fn(*type, static_cast<Value*>(nullptr));
  if (result) return std::move(*result);
  bool reset_ok = false;
  check(obj.reset().get(reset_ok), "message");
  for (auto field_result : obj) {
    check(field_result.error(), "object field");
    simdjson::ondemand::field&& field = std::move(field_result).value_unsafe();
    if (field_key(field) == "data") result.emplace(fn(*type, &field.value()));
  }
  return std::move(*result);
}

// Parses `text` as exactly one JSON value and hands the document's root to fn(Value), whose result
// is returned. Trailing text other than white space is an error. fn may throw DecodeError.
template <typename T, typename F>
Parsed<T> parse_document(std::string_view text, F&& fn);

namespace detail {
// Reusable copy of an input text followed by simdjson's padding.
class PaddedBuffer {
 public:
  simdjson::padded_string_view copy(std::string_view text);
  // Frees the memory when a large text was copied.
  void trim();

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

// Thread-local reusable parser and input buffer (or fresh ones when the thread's pair is busy).
class ParserLease {
 public:
  ParserLease();
  ~ParserLease();
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;
  simdjson::ondemand::parser& get() { return *parser_; }
  simdjson::padded_string_view pad(std::string_view text) { return buffer_->copy(text); }

 private:
  simdjson::ondemand::parser* parser_;
  PaddedBuffer* buffer_;
  struct Own {
    simdjson::ondemand::parser parser;
    PaddedBuffer buffer;
  };
  std::optional<Own> own_;
  bool leased_shared_ = false;
};
// Throws DecodeError when the document has text left after its root value.
void check_at_end(simdjson::ondemand::document& doc);
}  // namespace detail

template <typename T, typename F>
Parsed<T> parse_document(std::string_view text, F&& fn) {
  // One result object for every outcome, so that it is the caller's (no move of the record).
  Parsed<T> parsed;
  try {
    detail::ParserLease lease;
    simdjson::ondemand::document doc;
    check(lease.get().iterate(lease.pad(text)).get(doc), "document");
    Value root;
    check(doc.get_value().get(root), "document");
    // Built in place: the decoder's result is the optional's value, not moved into it.
    struct Decode {
      F& fn;
      Value root;
      operator T() { return fn(root); }
    };
    parsed.value.emplace(Decode{fn, root});
    detail::check_at_end(doc);
  } catch (const DecodeError& e) {
    parsed.value.reset();
    parsed.error = e.what();
  } catch (const simdjson::simdjson_error& e) {
    parsed.value.reset();
    parsed.error = e.what();
  }
  return parsed;
}

}  // namespace quorvane::json
