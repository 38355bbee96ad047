// A message of the pattern stream.
#include "common.hpp"
#include "news_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto msg = quorvane::core::parse_pattern_server_message(as_text(data, size));
  // Messages of any other kind are only parsed; the alert of a Pattern message is also serialised
  // and checked by require_json.
  if (msg && msg.value->kind == quorvane::core::PatternServerMessage::Kind::Pattern)
    require_json(quorvane::core::pattern_alert_to_json(msg.value->pattern));
  return 0;
}
