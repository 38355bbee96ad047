// The QUIC side: the first four bytes as a message length, the rest as the server's lines (split at line
// feeds as the line reader does): each line checked as UTF-8, as the authentication reply and as an alert
// message.
#include <array>

#include "common.hpp"
#include "quic_wire.hpp"
#include "server_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = as_text(data, size);
  if (size >= 4) {
    std::array<std::uint8_t, 4> header{data[0], data[1], data[2], data[3]};
    if (quorvane::core::encode_quic_length(quorvane::core::decode_quic_length(header)) != header) std::abort();
    text.remove_prefix(4);
  }
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!quorvane::core::utf8_error(line)) {
      (void)quorvane::core::quic_auth_accepted(line);
      (void)quorvane::core::parse_server_message(line);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return 0;
}
