/*
 * Converts alert rows to and from JSON and formats share counts, volumes and market caps for
 * display. One field list, the Field enum with the kFields table in the same order, drives both
 * directions: write_row walks a row through a writer type chosen at compile time, and
 * read_alert_row switches on the index of each key it meets. A row can also be written in a short
 * form in which each object key shrinks to two bytes; append_alert_row_json later puts the full
 * keys back without parsing the text. Writing and expansion must therefore use the same field
 * order. Row writing reuses per-thread scratch buffers, and the returned strings are separate
 * copies.
 */
#include "formatter.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane::core {

namespace {

using types::OffsetDateTime;
using types::UtcTime;

// printf-style fixed notation: correct rounding from the exact binary value, ties to even.
std::string fixed(double v, int decimals) {
  // The largest finite double has 309 digits before the point, so with the sign, the point, the
  // terminator and the zero or one decimals used here the text always fits.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Writes c as UTF-8 (at most four bytes) and returns the number of bytes.
std::size_t put_utf8(char* out, char32_t c) {
  // The caller supplies room for four bytes. U+00E9, for example, takes the two-byte branch: 0xC0
  // | 3 and 0x80 | 0x29 give C3 A9.
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Exactly one Unicode scalar value (the text is valid UTF-8, checked by the reader).
std::optional<char32_t> single_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b0 = static_cast<unsigned char>(s[0]);
  // The lead byte alone decides the length, which is enough because the text is already valid
  // UTF-8. Comparing it with the whole size rejects a second character, including a combining mark
  // after a base letter. C3 A9 gives length 2, and (0x03 << 6) | 0x29 is U+00E9.
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (s.size() != len) return std::nullopt;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return c;
}

// A text with nothing to escape in it (a date-time written here, a name from a fixed list): the compact
// writer copies it without looking for escapes.
template <typename W>
W& plain_string(W& w, std::string_view s) {
  // Decided at compile time by whether W has plain_string. A writer without it gets the ordinary
  // string call, so write_row needs no separate version for it.
  if constexpr (requires { w.plain_string(s); })
    w.plain_string(s);
  else
    w.string(s);
  return w;
}

template <typename W>
void write_time(W& w, const OffsetDateTime& t) {
  // write_rfc3339 returns the length written, which bounds the view; no terminator is needed.
  char buf[types::kRfc3339BufferSize];
  plain_string(w, std::string_view(buf, types::write_rfc3339(buf, t)));
}

// Writes null for an absent value, for the keys that stay in the object even when there is nothing
// to say. The signedness of T picks the integer call at compile time.
template <typename W, typename T>
void write_opt_int(W& w, const std::optional<T>& v) {
  if (!v)
    w.null();
  else if constexpr (std::is_signed_v<T>)
    w.integer(*v);
  else
    w.uinteger(*v);
}

// Keeps only the instant of the text that was read; the offset comes from types::to_local. A row
// that is read and written again can therefore show another offset for the same moment.
OffsetDateTime read_local_time(json::Value& v, std::string_view key) {
  return types::to_local(json::read_date_time(v, key).instant);
}

std::optional<OffsetDateTime> read_opt_local_time(json::Value& v, std::string_view key) {
  if (json::is_null(v)) return std::nullopt;
  return read_local_time(v, key);
}

// The accepted names are decided by from_wire alone. `expected` only fills the error message, so
// the list at each call has to be kept in step with from_wire by hand.
template <typename E>
E read_enum(json::Value& v, std::string_view key, std::optional<E> (*from_wire)(std::string_view),
            std::string_view expected) {
  std::string_view text = json::read_string_view(v, key);
  auto e = from_wire(text);
  if (!e)
    throw json::DecodeError("unknown variant `" + std::string(text) + "` for `" + std::string(key) +
                            "`, expected one of " + std::string(expected));
  return *e;
}

// The keys of the JSON form, in writing order; Field is the index of each key in kFields.
enum Field : std::size_t {
  kTimestamp,
  kBarTimestamp,
  kSymbol,
  kAlertType,
  kAlertTypeCode,
  kAlertTypeDisplay,
  kPrice,
  kMoveAmount,
  kMovePercent,
  kVolume,
  kVolumeDisplay,
  kVolumeRatio,
  kTier,
  kTierDisplay,
  kDetails,
  kCountry,
  kFloatDisplay,
  kFloatShares,
  kShortPercent,
  kReverseSplitDate,
  kMarketCapDisplay,
  kCompanyName,
  kSector,
  kIndustry,
  kDataSource,
  kRecommendation,
  kConfidenceScore,
  kHistoricalWinRate,
  kSampleSize,
  kReasoning,
  kReversalSignals,
  kBreakingNewsKeywords,
  kHasBreakingNews,
  kNewsSentiment,
  kLatestNewsTs,
  kNewsHeadline,
  kSubscriptionType,
  kBreakCount,
  kAccelerationRatio,
  kBreakVelocity,
  kMoveFromClose,
  kSessionVolume,
  kSessionVolumeDisplay,
  kVwapDistancePct,
  // Not a key but the number of keys, 44 at present, so it has to stay last. It sizes the table
  // and bounds the codes of the short form. Inserting or moving a field changes those codes, and a
  // short text made with the earlier order would expand to the wrong names.
  kFieldCount
};

constexpr json::FieldTable<kFieldCount> kFields(std::array<std::string_view, kFieldCount>{
    "timestamp",
    "bar_timestamp",
    "symbol",
    "alert_type",
    "alert_type_code",
    "alert_type_display",
    "price",
    "move_amount",
    "move_percent",
    "volume",
    "volume_display",
    "volume_ratio",
    "tier",
    "tier_display",
    "details",
    "country",
    "float_display",
    "float_shares",
    "short_percent",
    "reverse_split_date",
    "market_cap_display",
    "company_name",
    "sector",
    "industry",
    "data_source",
    "recommendation",
    "confidence_score",
    "historical_win_rate",
    "sample_size",
    "reasoning",
    "reversal_signals",
    "breaking_news_keywords",
    "has_breaking_news",
    "news_sentiment",
    "latest_news_ts",
    "news_headline",
    "subscription_type",
    "break_count",
    "acceleration_ratio",
    "break_velocity",
    "move_from_close",
    "session_volume",
    "session_volume_display",
    "vwap_distance_pct",
});
// Checks one position in the middle and the last one, so a name left out of the table shifts the
// later ones and stops the build. The order between these points must be matched to Field by hand.
static_assert(kFields.name(kReverseSplitDate) == "reverse_split_date" &&
              kFields.name(kVwapDistancePct) == "vwap_distance_pct");

// Joins fields into one 64-bit mask, the same form in which read_fields reports the keys it met.
// The 44 fields fit; the mask has room for no more than 64.
constexpr std::uint64_t bits(std::initializer_list<Field> fields) {
  std::uint64_t b = 0;
  for (Field f : fields) b |= kFields.bit(f);
  return b;
}

// The keys without which a row is rejected. The set is smaller than what the writer always emits:
// country or has_breaking_news, for example, are written for every row but may be missing on
// reading.
constexpr std::uint64_t kRequiredFields =
    bits({kTimestamp, kSymbol, kAlertType, kAlertTypeCode, kAlertTypeDisplay, kPrice, kMoveAmount,
          kMovePercent, kVolume, kVolumeDisplay, kVolumeRatio, kTier, kTierDisplay, kDetails, kRecommendation,
          kConfidenceScore, kReasoning});

}  // namespace

// The unit is chosen before rounding, so 999,950 is still below a million and becomes "1000K".
// 1,250,000 divides to exactly 1.25 and the tie goes to the even digit: "1.2M". Negative counts
// match no unit and are printed in full.
std::string format_float(std::int64_t n) {
  auto d = static_cast<double>(n);
  if (n >= 1'000'000'000) return fixed(d / 1e9, 1) + "B";
  if (n >= 1'000'000) return fixed(d / 1e6, 1) + "M";
  if (n >= 1'000) return fixed(d / 1e3, 0) + "K";
  return std::to_string(n);
}

// There is no unit above millions here, unlike format_float: 2,500,000,000 becomes "2500.0M".
std::string format_volume(std::int64_t n) {
  auto d = static_cast<double>(n);
  if (n >= 1'000'000) return fixed(d / 1e6, 1) + "M";
  if (n >= 1'000) return fixed(d / 1e3, 0) + "K";
  return std::to_string(n);
}

// Millions carry no decimals, so 2,500,000 becomes "$2M" by the tie-to-even rule. NaN fails each
// of the size comparisons and reaches its own test, which keeps the spelling independent of
// printf. The sign of a negative value follows the dollar sign, as in "$-5".
std::string format_market_cap(double x) {
  if (x >= 1e9) return "$" + fixed(x / 1e9, 1) + "B";
  if (x >= 1e6) return "$" + fixed(x / 1e6, 0) + "M";
  if (x >= 1e3) return "$" + fixed(x / 1e3, 0) + "K";
  if (std::isnan(x)) return "$NaN";
  return "$" + fixed(x, 0);
}

namespace {

// The row's JSON form through either writer (W is json::Writer or json::CompactWriter).
template <typename W>
void write_row(W& w, const AlertRow& r) {
  // Writes one key and returns the writer, so that the value can be chained to it. ShortKeyWriter
  // supplies field_key and gets the two-byte key; a writer without field_key gets the quoted name
  // from the table. The choice costs nothing at run time.
  auto key = [&w](Field f) -> auto& {
    if constexpr (requires { w.field_key(f); })
      return w.field_key(f);
    else
      return w.quoted_key(kFields.quoted_key(f));
  };
  w.begin_object();
  key(kTimestamp);
  write_time(w, r.timestamp);
  key(kBarTimestamp);
  if (r.bar_timestamp)
    write_time(w, *r.bar_timestamp);
  else
    w.null();
  key(kSymbol).string(r.symbol);
  plain_string(key(kAlertType), types::to_wire(r.alert_type));
  // Four bytes is the most put_utf8 writes. It fills the array while the view's arguments are
  // evaluated, before string reads it.
  char code[4];
  key(kAlertTypeCode).string(std::string_view(code, put_utf8(code, r.alert_type_code)));
  key(kAlertTypeDisplay).string(r.alert_type_display);
  key(kPrice).number(r.price);
  key(kMoveAmount).number(r.move_amount);
  key(kMovePercent).number(r.move_percent);
  key(kVolume).integer(r.volume);
  key(kVolumeDisplay).string(r.volume_display);
  key(kVolumeRatio).number(r.volume_ratio);
  plain_string(key(kTier), types::to_wire(r.tier));
  key(kTierDisplay).string(r.tier_display);
  key(kDetails).string(r.details);
  key(kCountry).opt_string(r.country);
  key(kFloatDisplay).opt_string(r.float_display);
  key(kFloatShares);
  write_opt_int(w, r.float_shares);
  key(kShortPercent).opt_number(r.short_percent);
  key(kReverseSplitDate);
  // This member is a bare UTC instant without an offset, so it is written with offset 0 instead of
  // a local one.
  if (r.reverse_split_date)
    write_time(w, OffsetDateTime{*r.reverse_split_date, 0});
  else
    w.null();
  key(kMarketCapDisplay).opt_string(r.market_cap_display);
  key(kCompanyName).opt_string(r.company_name);
  key(kSector).opt_string(r.sector);
  key(kIndustry).opt_string(r.industry);
  key(kDataSource).opt_string(r.data_source);
  plain_string(key(kRecommendation), types::to_wire(r.recommendation));
  key(kConfidenceScore).number(r.confidence_score);
  key(kHistoricalWinRate).opt_number(r.historical_win_rate);
  key(kSampleSize);
  write_opt_int(w, r.sample_size);
  key(kReasoning).string_array(r.reasoning);
  // From here on, apart from has_breaking_news, an empty list or an absent value drops the key
  // altogether, whereas the optional fields above are written as null. The reader accepts both
  // because none of these keys is required.
  if (!r.reversal_signals.empty()) key(kReversalSignals).string_array(r.reversal_signals);
  if (!r.breaking_news_keywords.empty()) key(kBreakingNewsKeywords).string_array(r.breaking_news_keywords);
  key(kHasBreakingNews).boolean(r.has_breaking_news);
  // The member is single precision, so it uses the f32 call, the counterpart of read_opt_f32 on
  // the reading side.
  if (r.news_sentiment) key(kNewsSentiment).number_f32(*r.news_sentiment);
  if (r.latest_news_ts) key(kLatestNewsTs).string(*r.latest_news_ts);
  if (r.news_headline) key(kNewsHeadline).string(*r.news_headline);
  if (r.subscription_type) key(kSubscriptionType).string(*r.subscription_type);
  if (r.break_count) key(kBreakCount).uinteger(*r.break_count);
  if (r.acceleration_ratio) key(kAccelerationRatio).number(*r.acceleration_ratio);
  if (r.break_velocity) key(kBreakVelocity).number(*r.break_velocity);
  if (r.move_from_close) key(kMoveFromClose).number(*r.move_from_close);
  if (r.session_volume) key(kSessionVolume).integer(*r.session_volume);
  if (r.session_volume_display) key(kSessionVolumeDisplay).string(*r.session_volume_display);
  if (r.vwap_distance_pct) key(kVwapDistancePct).number(*r.vwap_distance_pct);
  w.end_object();
}

// JSON requires control characters inside strings to be escaped, so this raw byte cannot occur in
// a well-formed value. That is what lets the expansion find keys by scanning bytes without
// tracking quotes.
constexpr char kShortKeyMark = '\x01';
// Keeps the code byte distinct from the mark: with 44 fields the codes run from 0x20 to 0x4B.
// kSymbol, index 2, is written as 01 22.
constexpr unsigned char kShortKeyBase = 0x20;

// A CompactWriter that writes each key of the row object in its short form: the mark and the field's code
// in place of the quoted name and its colon.
class ShortKeyWriter : public json::CompactWriter {
 public:
  using CompactWriter::CompactWriter;
  json::CompactWriter& field_key(Field f) {
    const char key[2] = {kShortKeyMark, static_cast<char>(kShortKeyBase + f)};
    return quoted_key(std::string_view(key, 2));
  }
};

// The row's text through writer W, written into the thread's scratch buffer and then copied into a text of
// its exact size: one allocation per row, and no spare room kept with the text while it waits.
template <typename W>
std::string row_text(const AlertRow& row) {
  // Each thread has one buffer per writer type, and it keeps its capacity from row to row. The
  // text is a view of that buffer, so it has to be copied before the next row is written.
  thread_local std::string scratch;
  W w(scratch);
  write_row(w, row);
  return std::string(w.text());
}

}  // namespace

void write_alert_row(json::Writer& w, const AlertRow& row) { write_row(w, row); }

std::string alert_row_short_text(const AlertRow& row) { return row_text<ShortKeyWriter>(row); }

// Walks the row twice, once per form, full text first; the order has to match the members of
// AlertRowTexts.
AlertRowTexts alert_row_texts(const AlertRow& row) {
  return {alert_row_to_json(row), alert_row_short_text(row)};
}

namespace {

// Calls f(i) for the index of every mark byte in s, in order: sixteen bytes at a time with SSE2.
template <typename F>
void for_each_mark(std::string_view s, F&& f) {
  // Shared by both loops: the block loop leaves fewer than sixteen bytes for the plain one, which
  // does all the work when SSE2 is not available.
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i mark = _mm_set1_epi8(kShortKeyMark);
  // The bound is tested on the end of the block, so a load never reads past the text. The load is
  // the unaligned kind because the text can start at any address.
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // The mask has one bit per byte, lowest address in the lowest bit, so taking the lowest set
    // bit first keeps the calls in text order. Marks at offsets 3 and 9 give 0x208: 3 is reported,
    // m &= m - 1 clears it, then 9 is reported.
    for (auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, mark))); m != 0; m &= m - 1)
      f(i + static_cast<std::size_t>(std::countr_zero(m)));
  }
#endif
  for (; i < s.size(); ++i)
    if (s[i] == kShortKeyMark) f(i);
}

}  // namespace

// Appends after whatever out already holds. The view must not point into out, since resizing can
// move its storage. For example, a 9-byte text made of {, 01 22, "ABC" and } has one key, whose
// quoted name and colon take 9 bytes: the size is 9 + 9 - 2 = 16, exactly {"symbol":"ABC"}.
void append_alert_row_json(std::string& out, std::string_view shortened) {
  // The short keys (a mark and a valid code; any other mark byte is left as it is, and the text is then
  // unreadable as JSON), then the exact size, then every piece copied into place. A row has one key per
  // field; a text with more marks than fit here is damaged and is copied as it is.
  struct Key {
    // Positions are held in 32 bits, so the text must be shorter than 4 GiB.
    std::uint32_t at;
    std::uint32_t code;
  };
  // Room for 88 keys, twice what a row can have. The array is left uninitialised; only the first
  // count entries are read.
  std::array<Key, 2 * kFieldCount> keys;
  std::size_t count = 0;
  bool damaged = false;
  std::size_t size = shortened.size();
  std::size_t next = 0;  // a mark right after another is the code byte of the one before it
  for_each_mark(shortened, [&](std::size_t at) {
    // A mark in the last position has no code byte and stays plain text. In 01 01 22 the second
    // mark is skipped as the code of the first, so the 22 does not turn it into a key.
    if (at < next || at + 1 >= shortened.size()) return;
    // Moved on before the code is checked, so an invalid pair uses up its second byte too.
    next = at + 2;
    // A byte below the base wraps round to a huge unsigned number, so the single comparison below
    // rejects codes on both sides of the valid range.
    const unsigned code = static_cast<unsigned char>(shortened[at + 1]) - kShortKeyBase;
    if (code >= kFieldCount) return;
    // The scan cannot be stopped from inside the callback; it runs on, and the flag makes the
    // collected keys be discarded afterwards.
    if (count == keys.size()) {
      damaged = true;
      return;
    }
    keys[count++] = Key{static_cast<std::uint32_t>(at), code};
    // The full key replaces two bytes of the short text, so only the difference is added.
    size += kFields.quoted_key(code).size() - 2;
  });
  // Tested before out is resized, so this path appends the text unchanged and leaves no gap.
  if (damaged) {
    out.append(shortened);
    return;
  }
  const std::size_t start = out.size();
  out.resize(start + size);
  // Taken after the resize, which may have moved the buffer.
  char* p = out.data() + start;
  std::size_t from = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const auto [at, code] = keys[k];
    // Copies the text between the previous key and this one, commas included.
    std::memcpy(p, shortened.data() + from, at - from);
    p += at - from;
    const std::string_view key = kFields.quoted_key(code);
    std::memcpy(p, key.data(), key.size());
    p += key.size();
    // Steps over the mark and its code, which the full key has just replaced.
    from = at + 2;
  }
  // The rest after the last key, or the whole text when there was none. It ends exactly at the
  // computed size.
  std::memcpy(p, shortened.data() + from, shortened.size() - from);
}

std::string alert_row_json(std::string_view shortened) {
  std::string out;
  // Only an estimate that usually spares a second allocation; the exact length is set during the
  // append.
  out.reserve(shortened.size() * 2);
  append_alert_row_json(out, shortened);
  return out;
}

std::string alert_row_to_json(const AlertRow& row) { return row_text<json::CompactWriter>(row); }

// Goes through its own scratch buffer straight into out, without the temporary string that
// alert_row_to_json would allocate.
void append_alert_row_json(std::string& out, const AlertRow& row) {
  thread_local std::string scratch;
  json::CompactWriter w(scratch);
  write_row(w, row);
  out += w.text();
}

// Starts from a new row, so keys missing from the object leave the members at their initial
// values.
AlertRow read_alert_row(json::Object obj) {
  AlertRow r;
  read_alert_row(obj, r);
  return r;
}

// Fills an existing row. A member whose key is missing keeps what it held, so a reused row can
// carry old optional values over. If reading throws, the fields handled so far have already been
// changed.
void read_alert_row(json::Object obj, AlertRow& r) {
  std::uint64_t seen = json::read_fields(obj, kFields, [&](int index, json::Value& v) {
    const auto field = static_cast<Field>(index);
    const std::string_view k = kFields.name(field);
    switch (field) {
      case kTimestamp:
        r.timestamp = read_local_time(v, k);
        break;
      case kBarTimestamp:
        r.bar_timestamp = read_opt_local_time(v, k);
        break;
      case kSymbol:
        // Assigning copies the text out of the parser's view and can reuse the capacity the string
        // already has.
        r.symbol.assign(json::read_string_view(v, k));
        break;
      case kAlertType:
        r.alert_type = read_enum<types::AlertType>(
            v, k, types::alert_type_from_wire,
            "`hod_break`, `lod_break`, `volume_acceleration`, `top_reversal`, `bottom_reversal`, `squeeze`, "
            "`micro_squeeze`, `open_momentum`, `fade_entry`, `hod_reversal`, `lod_bounce`");
        break;
      case kAlertTypeCode: {
        // The code travels as a string but is stored as one code point; empty and longer texts are
        // both rejected here.
        auto c = single_char(json::read_string_view(v, k));
        if (!c) throw json::DecodeError("invalid value for `alert_type_code`: expected a single character");
        r.alert_type_code = *c;
        break;
      }
      case kAlertTypeDisplay:
        r.alert_type_display.assign(json::read_string_view(v, k));
        break;
      case kPrice:
        r.price = json::read_f64(v, k);
        break;
      case kMoveAmount:
        r.move_amount = json::read_f64(v, k);
        break;
      case kMovePercent:
        r.move_percent = json::read_f64(v, k);
        break;
      case kVolume:
        r.volume = json::read_i64(v, k);
        break;
      case kVolumeDisplay:
        r.volume_display.assign(json::read_string_view(v, k));
        break;
      case kVolumeRatio:
        r.volume_ratio = json::read_f64(v, k);
        break;
      case kTier:
        r.tier = read_enum<types::QualityTier>(v, k, types::quality_tier_from_wire, "`A`, `B`, `C`");
        break;
      case kTierDisplay:
        r.tier_display.assign(json::read_string_view(v, k));
        break;
      case kDetails:
        r.details.assign(json::read_string_view(v, k));
        break;
      case kCountry:
        json::read_opt_string_to(v, k, r.country);
        break;
      case kFloatDisplay:
        json::read_opt_string_to(v, k, r.float_display);
        break;
      case kFloatShares:
        r.float_shares = json::read_opt_int<std::int64_t>(v, k);
        break;
      case kShortPercent:
        r.short_percent = json::read_opt_f64(v, k);
        break;
      case kReverseSplitDate:
        // A null clears the member. The explicit optional gives both branches of the conditional a
        // common type. Any offset in the text is dropped, matching the writer's offset 0.
        r.reverse_split_date =
            json::is_null(v) ? std::nullopt : std::optional<UtcTime>(json::read_date_time(v, k).instant);
        break;
      case kMarketCapDisplay:
        json::read_opt_string_to(v, k, r.market_cap_display);
        break;
      case kCompanyName:
        json::read_opt_string_to(v, k, r.company_name);
        break;
      case kSector:
        json::read_opt_string_to(v, k, r.sector);
        break;
      case kIndustry:
        json::read_opt_string_to(v, k, r.industry);
        break;
      case kDataSource:
        json::read_opt_string_to(v, k, r.data_source);
        break;
      case kRecommendation:
        r.recommendation = read_enum<types::TradeRecommendation>(v, k, types::trade_recommendation_from_wire,
                                                                 "`TAKE`, `CAUTION`, `PASS`");
        break;
      case kConfidenceScore:
        r.confidence_score = json::read_f64(v, k);
        break;
      case kHistoricalWinRate:
        r.historical_win_rate = json::read_opt_f64(v, k);
        break;
      case kSampleSize:
        r.sample_size = json::read_opt_int<std::int32_t>(v, k);
        break;
      case kReasoning:
        r.reasoning = json::read_string_array(v, k);
        break;
      case kReversalSignals:
        r.reversal_signals = json::read_string_array(v, k);
        break;
      case kBreakingNewsKeywords:
        r.breaking_news_keywords = json::read_string_array(v, k);
        break;
      case kHasBreakingNews:
        r.has_breaking_news = json::read_bool(v, k);
        break;
      case kNewsSentiment:
        r.news_sentiment = json::read_opt_f32(v, k);
        break;
      case kLatestNewsTs:
        json::read_opt_string_to(v, k, r.latest_news_ts);
        break;
      case kNewsHeadline:
        json::read_opt_string_to(v, k, r.news_headline);
        break;
      case kSubscriptionType:
        json::read_opt_string_to(v, k, r.subscription_type);
        break;
      case kBreakCount:
        r.break_count = json::read_opt_int<std::uint32_t>(v, k);
        break;
      case kAccelerationRatio:
        r.acceleration_ratio = json::read_opt_f64(v, k);
        break;
      case kBreakVelocity:
        r.break_velocity = json::read_opt_f64(v, k);
        break;
      case kMoveFromClose:
        r.move_from_close = json::read_opt_f64(v, k);
        break;
      case kSessionVolume:
        r.session_volume = json::read_opt_int<std::int64_t>(v, k);
        break;
      case kSessionVolumeDisplay:
        json::read_opt_string_to(v, k, r.session_volume_display);
        break;
      case kVwapDistancePct:
        r.vwap_distance_pct = json::read_opt_f64(v, k);
        break;
      // Never a real key. It is listed, and there is no default, so that a compiler warning about
      // unhandled enumerators points out a new field without a case.
      case kFieldCount:
        break;
    }
  });
  // Runs after the whole object has been read, so keys may come in any order. By then r has
  // already been filled with the keys that were present.
  json::check_required(kFields, kRequiredFields, seen);
}

AlertRow read_alert_row(json::Value v) { return read_alert_row(json::read_object(v, "alert row")); }

json::Parsed<AlertRow> parse_alert_row(std::string_view text) {
  // The lambda picks the overload taking a json::Value; the overloaded name could not be passed by
  // itself.
  return json::parse_document<AlertRow>(text, [](json::Value root) { return read_alert_row(root); });
}

json::Parsed<std::vector<AlertRow>> parse_alert_rows_array(std::string_view text) {
  return json::parse_document<std::vector<AlertRow>>(text, [](json::Value root) {
    simdjson::ondemand::array arr;
    json::check(root.get_array().get(arr), "expected an array of alert rows");
    std::vector<AlertRow> rows;
    // On-demand parsing moves forward through the text, so each row is read completely before the
    // loop advances.
    for (auto item : arr) {
      json::Value element;
      json::check(std::move(item).get(element), "array element");
      // An error thrown for one row leaves the lambda and the rows collected so far are dropped:
      // the result is the whole list or none of it. An empty array gives an empty list.
      rows.push_back(read_alert_row(element));
    }
    return rows;
  });
}

}  // namespace quorvane::core
