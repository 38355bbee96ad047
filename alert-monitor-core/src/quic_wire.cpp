#include "quic_wire.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <simdjson.h>

#include "json_writer.hpp"

namespace quorvane::core {

namespace {

constexpr std::string_view kScheme = "quic://";

// Strict "address:port" form: a.b.c.d:port or [v6]:port.
std::optional<QuicTarget> parse_socket_address(std::string_view rest) {
  std::string_view addr_text;
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    // For "[::1]:443" the match is at index 4, giving "::1" and "443".
    auto close = rest.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    addr_text = rest.substr(1, close - 1);
    port_text = rest.substr(close + 2);
  } else {
    auto colon = rest.find(':');
    // A second colon rules out the IPv4 form, since an IPv6 address must be bracketed here.
    if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    addr_text = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  auto port = parse_port(port_text);
  if (!std::holds_alternative<std::uint16_t>(port)) return std::nullopt;
  boost::system::error_code ec;
  boost::asio::ip::address address;
  // An empty `rest` has already returned for lack of a colon, so front() is valid.
  if (rest.front() == '[') {
    address = boost::asio::ip::make_address_v6(std::string(addr_text), ec);
  } else {
    address = boost::asio::ip::make_address_v4(std::string(addr_text), ec);
  }
  if (ec) return std::nullopt;
  QuicTarget target;
  target.ip = address;
  target.host = address.to_string();
  target.port = std::get<std::uint16_t>(port);
  target.server_name = target.host;
  return target;
}

}  // namespace

std::variant<std::uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  std::string_view digits = text;
  // from_chars does not accept a leading plus, so it is removed here; a lone "+" is then rejected
  // as an invalid digit.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::string("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
  }
  unsigned long value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both tests are needed: from_chars leaves `value` at 0 on overflow, while 70000 fits an
  // unsigned long but not a port.
  if (ec == std::errc::result_out_of_range || value > 65535) {
    return std::string("number too large to fit in target type");
  }
  (void)ptr;
  return static_cast<std::uint16_t>(value);
}

std::variant<QuicTarget, std::string> parse_quic_url(std::string_view url) {
  if (!url.starts_with(kScheme)) return std::string("QUIC URL must start with quic://");
  std::string_view rest = url.substr(kScheme.size());
  if (auto addr = parse_socket_address(rest)) return *addr;

  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return fmt::format("QUIC URL must include port: {}", rest);
  std::string_view host = rest.substr(0, colon);
  std::string_view port_text = rest.substr(colon + 1);
  auto port = parse_port(port_text);
  if (auto* err = std::get_if<std::string>(&port)) return fmt::format("Invalid port '{}': {}", port_text, *err);
  QuicTarget target;
  target.host = std::string(host);
  target.port = std::get<std::uint16_t>(port);
  target.server_name = target.host;
  return target;
}

std::string quic_auth_line(std::string_view api_key) {
  std::string line = "{\"action\":\"auth\",\"api_key\":";
  json::append_escaped(line, api_key);
  line += "}\n";
  return line;
}

bool quic_auth_accepted(std::string_view reply) { return reply.find("\"ok\"") != std::string_view::npos; }

QuicLineScan scan_quic_line(std::string_view input, std::string& line, std::size_t max) {
  QuicLineScan scan;
  const auto feed = input.find('\n');
  const std::size_t body = feed == std::string_view::npos ? input.size() : feed;
  // The inner min keeps the unsigned subtraction from wrapping when `line` is already longer than
  // `max`.
  const std::size_t room = max - std::min(max, line.size());
  if (body > room) {
    // As far as the line may go, and the byte that made it too long.
    line.append(input.substr(0, room));
    scan.status = QuicLineScan::Status::TooLarge;
    // With max 4096, 4090 bytes held and 10 more without a feed, 6 are appended and 7 consumed.
    scan.consumed = room + 1;
    return scan;
  }
  line.append(input.substr(0, body));
  scan.status = feed == std::string_view::npos ? QuicLineScan::Status::Partial : QuicLineScan::Status::Complete;
  scan.consumed = feed == std::string_view::npos ? body : body + 1;
  return scan;
}

std::array<std::uint8_t, 4> encode_quic_length(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

std::uint32_t decode_quic_length(const std::array<std::uint8_t, 4>& b) {
  // Each byte is widened before shifting, so a high top byte never reaches the sign bit of an int.
  // Bytes 00 0F 42 40 give 1,000,000.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  // Valid text is the rule: check it in bulk first, and walk it byte by byte only to describe an error.
  if (simdjson::validate_utf8(bytes.data(), bytes.size())) return std::nullopt;
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto [len, good] = json::utf8_sequence_at(bytes, i);
    if (len == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    if (good == len) {
      i += len;
      continue;
    }
    // Complete sequences have already been skipped, so good bytes reaching the end mean the text
    // was cut off mid-character.
    if (i + good == n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
  }
  return std::nullopt;
}

}  // namespace quorvane::core
