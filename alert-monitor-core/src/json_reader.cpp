/*
 * Turns simdjson On-Demand values into C++ strings, numbers, optionals and date-times, throwing
 * DecodeError for input that does not fit. parse_document takes a ParserLease, which pads the text
 * and supplies the parser; the decoder then calls the read functions on the root, and check_at_end
 * runs last. Reads move one shared position forward through the document, so a value has to be
 * read when it is met. Values that no decoder wants go through skip_value, which checks them under
 * the same duplicate-key rule, with one KeySet per object.
 */
#include "json_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvane::json {

namespace {

std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

[[noreturn]] void wrong_type(std::string_view key, std::string_view expected, simdjson::error_code code) {
  throw DecodeError("invalid value for " + quoted(key) + ": expected " + std::string(expected) + " (" +
                    simdjson::error_message(code) + ")");
}

// Set while a ParserLease on this thread holds the shared parser and buffer. Being thread-local,
// it needs no lock.
thread_local bool t_parser_busy = false;

// Deepest nesting of arrays and objects inside a skipped value (simdjson's own default limit).
constexpr std::size_t kMaxSkipDepth = 1024;

}  // namespace

void invalid_json(simdjson::error_code code, std::string_view what) {
  throw DecodeError("invalid JSON (" + std::string(what) + "): " + simdjson::error_message(code));
}

std::string_view read_unescaped_string_view(Value& v, std::string_view key) {
  std::string_view s;
  if (auto code = v.get_string().get(s)) wrong_type(key, "a string", code);
  return s;
}

std::string read_string(Value& v, std::string_view key) { return std::string(read_string_view(v, key)); }

bool read_bool(Value& v, std::string_view key) {
  bool b = false;
  if (auto code = v.get_bool().get(b)) wrong_type(key, "a boolean", code);
  return b;
}

double read_f64(Value& v, std::string_view key) {
  double d = 0;
  if (auto code = v.get_double().get(d)) wrong_type(key, "a number", code);
  return d;
}

float read_f32(Value& v, std::string_view key) { return static_cast<float>(read_f64(v, key)); }

std::int64_t read_i64(Value& v, std::string_view key) {
  std::int64_t n = 0;
  if (auto code = v.get_int64().get(n)) wrong_type(key, "an integer", code);
  return n;
}

// A negative literal such as -1 is an error here; it does not wrap to a large number.
std::uint64_t read_u64(Value& v, std::string_view key) {
  std::uint64_t n = 0;
  if (auto code = v.get_uint64().get(n)) wrong_type(key, "a non-negative integer", code);
  return n;
}

std::vector<std::string> read_string_array(Value& v, std::string_view key) {
  simdjson::ondemand::array arr;
  if (auto code = v.get_array().get(arr)) wrong_type(key, "an array of strings", code);
  // The texts are gathered first (they stay valid while the document is read), so that the vector
  // is allocated once at its final size.
  std::array<std::string_view, 8> first;
  // Takes the ninth string onwards, so arrays of up to eight need no allocation for their views.
  // With 10 strings, `first` holds 8, `more` holds 2 and `out` is reserved for 10.
  std::vector<std::string_view> more;
  std::size_t count = 0;
  for (auto item : arr) {
    Value element;
    check(std::move(item).get(element), "array element");
    std::string_view s = read_string_view(element, key);
    if (count < first.size())
      first[count] = s;
    else
      more.push_back(s);
    ++count;
  }
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count && i < first.size(); ++i) out.emplace_back(first[i]);
  for (std::string_view s : more) out.emplace_back(s);
  return out;
}

types::OffsetDateTime read_date_time(Value& v, std::string_view key) {
  std::string_view text = read_string_view(v, key);
  auto parsed = types::parse_rfc3339(text);
  if (!parsed) throw DecodeError("invalid date-time for " + quoted(key) + ": " + std::string(text));
  return *parsed;
}

// The null test comes first because it consumes the value only when it is null; otherwise the
// value is still there to be read. The other optional readers rely on this too.
std::optional<std::string> read_opt_string(Value& v, std::string_view key) {
  if (is_null(v)) return std::nullopt;
  return read_string(v, key);
}

// The string is read before emplace touches `out`, so a value of the wrong type throws and leaves
// the earlier content in place.
void read_opt_string_to(Value& v, std::string_view key, std::optional<std::string>& out) {
  if (is_null(v))
    out.reset();
  else
    out.emplace(read_string_view(v, key));
}

std::optional<double> read_opt_f64(Value& v, std::string_view key) {
  if (is_null(v)) return std::nullopt;
  return read_f64(v, key);
}

std::optional<float> read_opt_f32(Value& v, std::string_view key) {
  if (is_null(v)) return std::nullopt;
  return read_f32(v, key);
}

void skip_value(Value& v) {
  // Walked with a stack of open containers on the heap, not by recursion, so that no nesting can exhaust
  // the thread's stack; the stack itself is bounded by kMaxSkipDepth.
  using simdjson::ondemand::json_type;
  struct Level {
    bool object = false;
    bool started = false;  // the iterator stands on a child that has been walked
    simdjson::ondemand::array_iterator item, items_end;
    simdjson::ondemand::object_iterator field, fields_end;
    KeySet keys;
  };
  std::vector<Level> open;
  // Checks a scalar, or pushes the container that `value` starts.
  auto enter = [&open](Value& value) {
    json_type type;
    check(value.type().get(type), "value");
    switch (type) {
      case json_type::object:
      case json_type::array: {
        // Tested before the push: 1024 containers may be open at once, and the 1025th throws.
        if (open.size() >= kMaxSkipDepth) throw DecodeError("JSON value nested too deeply");
        Level& level = open.emplace_back();
        level.object = type == json_type::object;
        if (level.object) {
          Object obj;
          check(value.get_object().get(obj), "object");
          // For an empty object or array, begin already equals end, so the loop below pops the
          // level on its first turn.
          check(obj.begin().get(level.field), "object");
          check(obj.end().get(level.fields_end), "object");
        } else {
          simdjson::ondemand::array arr;
          check(value.get_array().get(arr), "array");
          check(arr.begin().get(level.item), "array");
          check(arr.end().get(level.items_end), "array");
        }
        break;
      }
      case json_type::number: {
        simdjson::ondemand::number n;
        check(value.get_number().get(n), "number");
        break;
      }
      case json_type::string: {
        std::string_view s;
        check(value.get_string().get(s), "string");
        break;
      }
      case json_type::boolean: {
        bool b;
        check(value.get_bool().get(b), "boolean");
        break;
      }
      case json_type::null: {
        // The type is judged from the first character, so a misspelt literal such as `nul` also
        // lands here and has to be rejected.
        if (!is_null(value)) check(simdjson::N_ATOM_ERROR, "null");
        break;
      }
    }
  };
  enter(v);
  while (!open.empty()) {
    // Fetched again on each turn, because a push can reallocate the vector and invalidate earlier
    // references.
    Level& level = open.back();
    Value child;
    if (level.object) {
      // The step to the next field waits until the child is walked; stepping sooner would pass
      // over its content unchecked. For {"a":[1]} the object is pushed, then the array; 1 is
      // checked, the array steps to its end and pops, and then the object does the same.
      if (level.started) ++level.field;
      level.started = true;
      if (!(level.field != level.fields_end)) {
        open.pop_back();
        continue;
      }
      auto field_result = *level.field;
      check(field_result.error(), "object field");
      simdjson::ondemand::field&& field = std::move(field_result).value_unsafe();
      // Each level has its own set, so {"a":{"a":1}} passes while {"a":1,"a":2} throws.
      level.keys.add(field_key(field));
      child = field.value();
    } else {
      if (level.started) ++level.item;
      level.started = true;
      if (!(level.item != level.items_end)) {
        open.pop_back();
        continue;
      }
      check((*level.item).get(child), "array element");
    }
    enter(child);  // may add a level (`level` is not used after this)
  }
}

void duplicate_field(std::string_view key) { throw DecodeError("duplicate field " + quoted(key)); }

// A linear search, suited to objects with few keys. The set keeps views, not copies, so the key
// text must outlive it.
void KeySet::add(std::string_view key) {
  if (std::find(seen_.begin(), seen_.end(), key) != seen_.end()) duplicate_field(key);
  seen_.push_back(key);
}

Object read_object(Value& v, std::string_view key) {
  Object obj;
  if (auto code = v.get_object().get(obj)) wrong_type(key, "an object", code);
  return obj;
}

void check_no_data(Value* data) {
  if (data != nullptr && !is_null(*data)) throw DecodeError("invalid value for `data`: expected null");
}

void missing_field(std::string_view key) { throw DecodeError("missing field " + quoted(key)); }

namespace detail {

// The block grows but never shrinks here, so a shorter text reuses it. The returned view points
// into the block and is valid until the next copy that reallocates or overwrites it, or a trim
// that frees it.
simdjson::padded_string_view PaddedBuffer::copy(std::string_view text) {
  std::size_t needed = text.size() + simdjson::SIMDJSON_PADDING;
  if (needed > capacity_) {
    data_ = std::make_unique<char[]>(needed);
    capacity_ = needed;
  }
  std::memcpy(data_.get(), text.data(), text.size());
  // Clears what a longer earlier text may have left after this one, since simdjson may read into
  // the padding.
  std::memset(data_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  return simdjson::padded_string_view(data_.get(), text.size(), capacity_);
}

// Blocks of up to 262144 bytes are kept for the next text. The capacity must drop to zero with the
// memory, or the next copy would skip its allocation and write through a null pointer.
void PaddedBuffer::trim() {
  constexpr std::size_t kKept = 256 * 1024;
  if (capacity_ > kKept) {
    data_.reset();
    capacity_ = 0;
  }
}

// A decoder may itself parse another text on the same thread. The outer document still uses the
// shared parser and buffer then, so the inner lease gets its own pair.
ParserLease::ParserLease() {
  if (!t_parser_busy) {
    thread_local simdjson::ondemand::parser shared_parser;
    thread_local PaddedBuffer shared_buffer;
    // Set after both thread-local objects exist: if constructing one throws, the flag stays clear.
    t_parser_busy = true;
    leased_shared_ = true;
    parser_ = &shared_parser;
    buffer_ = &shared_buffer;
  } else {
    own_.emplace();
    parser_ = &own_->parser;
    buffer_ = &own_->buffer;
  }
}

ParserLease::~ParserLease() {
  buffer_->trim();
  // A nested lease must leave the flag alone, or a later one could take the shared pair while the
  // outer document is still being read.
  if (leased_shared_) t_parser_busy = false;
}

// Relies on the decoder having read the root to its end: simdjson then reports OUT_OF_BOUNDS,
// which is the good outcome here. For `{} {}` the position is at the second object instead, so
// this throws.
void check_at_end(simdjson::ondemand::document& doc) {
  const char* location = nullptr;
  auto code = doc.current_location().get(location);
  if (code == simdjson::OUT_OF_BOUNDS) return;
  if (code != simdjson::SUCCESS) check(code, "document");
  throw DecodeError("trailing characters after the JSON value");
}

}  // namespace detail

}  // namespace quorvane::json
