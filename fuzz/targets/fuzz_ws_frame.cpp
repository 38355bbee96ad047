// The WebSocket frame reader (WsMessageDecoder, the frame decoding of WsConnection::read). The first byte
// picks the size of the pieces in which the rest arrives; the result must not depend on it: the same
// messages, pings and end as with everything buffered at once. Text messages must be valid UTF-8, and a
// close must carry the code and reason of its frame.
#include <simdjson.h>

#include "common.hpp"
#include "ws_outcome.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 17;
  const auto input = as_text(data + 1, size - 1);
  const WsOutcome whole = decode_ws(input, 0);
  const WsOutcome pieces = decode_ws(input, chunk);
  if (whole.messages != pieces.messages || whole.end != pieces.end || whole.code != pieces.code ||
      whole.reason != pieces.reason || whole.pings != pieces.pings)
    std::abort();
  for (const auto& m : whole.messages) {
    if (m.text && !simdjson::validate_utf8(m.data.data(), m.data.size())) std::abort();
  }
  if (whole.end == WsOutcome::End::Closed) {
    if (!simdjson::validate_utf8(whole.reason.data(), whole.reason.size())) std::abort();
    if (whole.code != 0 && (whole.code < 1000 || (whole.code > 1003 && whole.code < 1007))) std::abort();
  }
  return 0;
}
