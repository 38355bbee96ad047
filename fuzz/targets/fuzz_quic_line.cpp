// The QUIC control-stream line reader (scan_quic_line, as QuicConnection::read_line uses it). The first
// byte picks the size of the pieces in which the rest arrives and the second the longest line allowed
// (the real limit for 0); every line must come out the same as when split at once, a line longer than the
// limit must stop the read, and each line read goes through what the consumer does with the reply.
#include "common.hpp"
#include "quic_wire.hpp"
#include "server_message.hpp"

using quorvane::core::QuicLineScan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::size_t max = data[1] == 0 ? quorvane::core::kQuicMaxLine : data[1];
  std::string_view input = as_text(data + 2, size - 2);
  std::string_view expected = input;  // the lines as a whole split gives them
  while (!input.empty()) {
    std::string line;
    QuicLineScan scan;
    std::size_t taken = 0;
    do {
      const auto piece = input.substr(taken, chunk);
      scan = quorvane::core::scan_quic_line(piece, line, max);
      if (scan.consumed > piece.size() || (scan.status == QuicLineScan::Status::Partial && scan.consumed != piece.size()))
        std::abort();
      taken += scan.consumed;
    } while (scan.status == QuicLineScan::Status::Partial && taken < input.size());
    const auto feed = expected.find('\n');
    const auto whole = expected.substr(0, feed);
    if (whole.size() > max) {
      if (scan.status != QuicLineScan::Status::TooLarge || line != whole.substr(0, max)) std::abort();
      return 0;  // the reader stops here
    }
    if (line != whole) std::abort();
    if (scan.status != (feed == std::string_view::npos ? QuicLineScan::Status::Partial : QuicLineScan::Status::Complete))
      std::abort();
    if (scan.status == QuicLineScan::Status::Partial) return 0;  // the stream ended inside a line
    if (!quorvane::core::utf8_error(line)) {
      (void)quorvane::core::quic_auth_accepted(line);
      (void)quorvane::core::parse_server_message(line);
    }
    if (taken != feed + 1) std::abort();
    input.remove_prefix(taken);
    expected.remove_prefix(feed + 1);
  }
  return 0;
}
