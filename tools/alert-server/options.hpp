#pragma once
// Command-line options of the local alert server.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::server {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: chosen by the system, printed on the first stdout line
  std::uint64_t seed = 1;
  std::size_t symbols = 320;
  std::optional<std::string> api_key;
  bool log_requests = false;
  bool quiet = false;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  double alert_rate = 2.0;    // messages per second on each alert connection
  double news_rate = 0.2;
  double pattern_rate = 0.1;
  std::uint64_t burst = 0;    // alerts sent back-to-back at the start of each alert connection (WS and QUIC)
  bool demo = false;
  std::vector<std::string> faults;
  std::optional<std::uint16_t> quic_port;
};

struct CommandLine {
  std::optional<ServerOptions> options;  // absent: print `message` and exit with `exit_code`
  std::string message;
  int exit_code = 0;
};

CommandLine parse_command_line(int argc, const char* const* argv);
std::string help_text();

}  // namespace quorvane::server
