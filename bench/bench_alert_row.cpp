// Decoding and encoding one alert row, against simdjson's plain parse of the same text as the floor.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <optional>
#include <string>

#include "formatter.hpp"

namespace {

// Every key here carries a value, including the filled string arrays, so decoding takes no null
// path. The timestamps use a numeric offset, one of them with milliseconds.
const std::string kFullRow = R"({"timestamp":"2025-03-04T09:31:05.123-05:00","bar_timestamp":"2025-03-04T09:31:00-05:00",)"
    R"("symbol":"ACME","alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break",)"
    R"("price":12.34,"move_amount":0.56,"move_percent":4.75,"volume":1234567,"volume_display":"1.2M",)"
    R"("volume_ratio":3.5,"tier":"A","tier_display":"A","details":"Broke high of day 12.30 on 3.5x volume",)"
    R"("country":"US","float_display":"12.3M","float_shares":12345678,"short_percent":8.25,)"
    R"("reverse_split_date":"2024-11-01T00:00:00Z","market_cap_display":"$350M","company_name":"Acme Corp",)"
    R"("sector":"Technology","industry":"Software","data_source":"feed","recommendation":"TAKE",)"
    R"("confidence_score":0.82,"historical_win_rate":0.61,"sample_size":140,)"
    R"("reasoning":["Strong volume","Clean break","Low float"],"reversal_signals":["wick"],)"
    R"("breaking_news_keywords":["FDA","approval"],"has_breaking_news":true,"news_sentiment":0.75,)"
    R"("latest_news_ts":"2025-03-04T09:20:00Z","news_headline":"Acme wins approval","subscription_type":"pro",)"
    R"("break_count":3,"acceleration_ratio":1.8,"break_velocity":0.6,"move_from_close":12.5,)"
    R"("session_volume":9876543,"session_volume_display":"9.9M","vwap_distance_pct":2.1})";

// The opposite case: many fields are null, one array is empty, and keys such as break_count and
// reversal_signals are missing altogether, so the decoder meets both null and absent fields.
const std::string kMinimalRow = R"({"timestamp":"2025-03-04T14:31:05Z","bar_timestamp":null,"symbol":"ACME",)"
    R"("alert_type":"squeeze","alert_type_code":"S","alert_type_display":"Squeeze","price":1.5,)"
    R"("move_amount":0.1,"move_percent":7.1,"volume":850,"volume_display":"850","volume_ratio":1.2,)"
    R"("tier":"C","tier_display":"C","details":"","country":null,"float_display":null,"float_shares":null,)"
    R"("short_percent":null,"reverse_split_date":null,"market_cap_display":null,"company_name":null,)"
    R"("sector":null,"industry":null,"data_source":null,"recommendation":"PASS","confidence_score":0.1,)"
    R"("historical_win_rate":null,"sample_size":null,"reasoning":[],"has_breaking_news":false})";

// The floor: parse the text and touch every value once, without building anything.
void walk(simdjson::ondemand::value v, std::size_t& n) {
  // On-demand parsing is lazy and converts a value only when it is asked for. The recursion
  // therefore reads each one, and n collects the results so that the work cannot be optimised
  // away.
  switch (v.type().value()) {
    case simdjson::ondemand::json_type::object:
      for (auto field : v.get_object()) {
        // The key has to be read before its value, since the on-demand parser only moves forward
        // through the text.
        n += field.unescaped_key().value().size();
        walk(field.value().value(), n);
      }
      break;
    case simdjson::ondemand::json_type::array:
      for (auto item : v.get_array()) walk(item.value(), n);
      break;
    case simdjson::ondemand::json_type::string:
      n += v.get_string().value().size();
      break;
    case simdjson::ondemand::json_type::number:
      // Comparing with zero needs the converted double, so the cost of number parsing is included.
      n += static_cast<std::size_t>(v.get_double().value() != 0);
      break;
    case simdjson::ondemand::json_type::boolean:
      n += v.get_bool().value();
      break;
    case simdjson::ondemand::json_type::null:
      n += v.is_null();
      break;
  }
}

void BM_SimdjsonFloor(benchmark::State& state, const std::string* text) {
  // The parser and the padded copy are made once, outside the timed loop: simdjson may read past
  // the end of the text and needs the padding, and the parser reuses its buffers between rounds.
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(*text);
  for (auto _ : state) {
    // Iterated anew each round because a document is consumed by walking it. It must also stay
    // alive while walk() reads values that point into it.
    auto doc = parser.iterate(padded);
    std::size_t n = 0;
    walk(doc.get_value().value(), n);
    benchmark::DoNotOptimize(n);
  }
}

void BM_Decode(benchmark::State& state, const std::string* text) {
  for (auto _ : state) {
    auto row = quorvane::core::parse_alert_row(*text);
    if (!row.value) state.SkipWithError(row.error.c_str());
    benchmark::DoNotOptimize(row);
  }
}

// The row decoded once, for the benchmarks that time what is written from it; none (the benchmark skipped
// with the reader's error) when it does not decode.
std::optional<quorvane::core::AlertRow> decoded(benchmark::State& state, const std::string* text) {
  auto row = quorvane::core::parse_alert_row(*text);
  if (!row.value) state.SkipWithError(row.error.c_str());
  return std::move(row.value);
}

// What the event pump writes per alert on the UI thread, from the decoded row, into the batch for the page.
void BM_Encode(benchmark::State& state, const std::string* text) {
  const auto row = decoded(state, text);
  if (!row) return;
  for (auto _ : state) benchmark::DoNotOptimize(quorvane::core::alert_row_to_json(*row));
}

// What the back end writes for an alert once it is older than the newest the list keeps decoded (the short
// form), and what is written from that for the page or "get_alerts".
void BM_EncodeShort(benchmark::State& state, const std::string* text) {
  const auto row = decoded(state, text);
  if (!row) return;
  for (auto _ : state) benchmark::DoNotOptimize(quorvane::core::alert_row_short_text(*row));
}

void BM_ExpandShort(benchmark::State& state, const std::string* text) {
  const auto row = decoded(state, text);
  if (!row) return;
  const std::string shortened = quorvane::core::alert_row_short_text(*row);
  std::string batch;
  for (auto _ : state) {
    batch.clear();
    quorvane::core::append_alert_row_json(batch, shortened);
    benchmark::DoNotOptimize(batch.data());
  }
}

// Times text to text in one go, including the creation and destruction of the row in each round.
void BM_DecodeEncode(benchmark::State& state, const std::string* text) {
  for (auto _ : state) {
    auto row = quorvane::core::parse_alert_row(*text);
    if (!row.value) state.SkipWithError(row.error.c_str());
    benchmark::DoNotOptimize(quorvane::core::alert_row_to_json(*row.value));
  }
}

BENCHMARK_CAPTURE(BM_SimdjsonFloor, full, &kFullRow);
BENCHMARK_CAPTURE(BM_Decode, full, &kFullRow);
BENCHMARK_CAPTURE(BM_Encode, full, &kFullRow);
BENCHMARK_CAPTURE(BM_EncodeShort, full, &kFullRow);
BENCHMARK_CAPTURE(BM_ExpandShort, full, &kFullRow);
BENCHMARK_CAPTURE(BM_DecodeEncode, full, &kFullRow);
BENCHMARK_CAPTURE(BM_SimdjsonFloor, minimal, &kMinimalRow);
BENCHMARK_CAPTURE(BM_Decode, minimal, &kMinimalRow);
BENCHMARK_CAPTURE(BM_Encode, minimal, &kMinimalRow);
BENCHMARK_CAPTURE(BM_DecodeEncode, minimal, &kMinimalRow);

}  // namespace

BENCHMARK_MAIN();
