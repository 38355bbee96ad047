#pragma once
// Small, transport-independent pieces of the QUIC alert stream: the endpoint URL, the control-stream
// lines, the message framing, UTF-8 checking, and how packets are grouped into datagrams.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>

namespace quorvane::core {

// Application protocol identifier negotiated on the alert stream.
inline constexpr std::string_view kQuicAlpn = "quorvane-alerts";
// Largest payload accepted on one message stream.
inline constexpr std::uint32_t kQuicMaxPayload = 1'000'000;
// Longest control-stream line accepted (without its line feed).
inline constexpr std::size_t kQuicMaxLine = 4096;

// Where a quic:// URL points. `ip` is set when the URL names an IP address (no resolution needed);
// otherwise `host` must be resolved. `server_name` is what the certificate is checked against.
struct QuicTarget {
  std::optional<boost::asio::ip::address> ip;
  std::string host;
  std::uint16_t port = 0;
  std::string server_name;
};

// Parses "quic://host:port" or "quic://[v6]:port". Returns the target or the error text.
std::variant<QuicTarget, std::string> parse_quic_url(std::string_view url);

// Parses a decimal port (0..65535). Returns the port or the parser's error text.
std::variant<std::uint16_t, std::string> parse_port(std::string_view text);

// The authentication line, with the key written as a JSON string, ended by a line feed.
std::string quic_auth_line(std::string_view api_key);

// True when the reply line accepts the authentication.
bool quic_auth_accepted(std::string_view reply);

// One step of reading a control-stream line: the bytes of `input` up to and with the first line feed are
// taken, those before it appended to `line`. A line longer than `max` bytes stops the read (TooLarge).
struct QuicLineScan {
  enum class Status { Complete, Partial, TooLarge };
  Status status = Status::Partial;  // Partial: all of `input` was taken and the line goes on
  std::size_t consumed = 0;         // bytes of `input` taken
};
QuicLineScan scan_quic_line(std::string_view input, std::string& line, std::size_t max);

// Big-endian length prefix of a message stream.
std::array<std::uint8_t, 4> encode_quic_length(std::uint32_t n);
std::uint32_t decode_quic_length(const std::array<std::uint8_t, 4>& bytes);

// Checks that `bytes` is valid UTF-8. Returns nothing when valid, else a text naming the first bad
// sequence and its byte index.
std::optional<std::string> utf8_error(std::string_view bytes);

// Packets handed to the kernel as one buffer that it cuts into datagrams (UDP GSO) must all be of the
// first one's size but the last, which may be shorter. The end of such a run of `lengths` starting at
// `from`, at most `limit` packets long.
inline std::size_t datagram_run_end(std::span<const std::size_t> lengths, std::size_t from, std::size_t limit) {
  std::size_t end = from + 1;
  while (end < lengths.size() && end - from < limit && lengths[end - 1] == lengths[from] &&
         lengths[end] <= lengths[from])
    ++end;
  return end;
}

}  // namespace quorvane::core
