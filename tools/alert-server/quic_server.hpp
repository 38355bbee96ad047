#pragma once
// The QUIC alert stream of the local alert server: a listener on UDP that authenticates each client on
// its control stream, then sends every message on a unidirectional stream of its own (4-byte big-endian
// length, then the JSON text) and an application "Ping" at an interval. Scripted faults let tests
// exercise the client's error handling.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "sources.hpp"

namespace quorvane::server {

struct QuicFaults {
  bool refuse_auth = false;         // answer the auth line with a reply lacking "ok"
  bool oversized_reply = false;     // answer with a reply line longer than 4096 bytes
  bool oversized_length = false;    // first stream announces 1,000,001 bytes
  bool truncated_stream = false;    // first stream ends after 3 bytes
  bool two_messages_per_stream = false;  // the first two messages share one stream
  bool invalid_utf8 = false;        // first stream carries bytes that are not UTF-8
  bool silent = false;              // after authentication, send nothing at all (no messages, no pings)
  bool wrong_alpn = false;          // offer an application protocol other than quorvane-alerts
  bool no_auth_reply = false;       // read the auth line and never answer it (the connection stays up)
  bool stalled_stream = false;      // first stream announces a payload, sends part of it and stalls
};

struct QuicServerConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a port chosen by the system
  std::string cert_file;   // PEM certificate chain
  std::string key_file;    // PEM private key
  std::optional<std::string> api_key;  // when set, the auth line must carry exactly this key
  QuicFaults faults;
  std::chrono::milliseconds ping_interval{10000};
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds message_interval{0};  // pause between two messages
  // Yields message number `index` (0, 1, ...) of an authenticated connection, as ServerMessage JSON;
  // nothing when no message is due now (asked again after message_interval, at least 50 ms).
  std::function<std::optional<std::string>(std::uint64_t index)> message_source;
  // Alerts sent back-to-back right after authentication, before the paced messages: messages are taken
  // from burst_source (news contexts included, not counted) until `burst` alerts have gone out.
  std::uint64_t burst = 0;
  std::shared_ptr<MessageSource> burst_source;
};

// What the listener has seen, for tests and logs.
struct QuicServerStats {
  std::uint64_t connections = 0;     // handshakes started
  std::uint64_t authenticated = 0;   // auth lines accepted
  std::uint64_t messages_sent = 0;
  std::uint64_t pongs = 0;
  std::vector<std::string> auth_keys;      // api_key of every auth line, as decoded
  std::vector<std::string> close_reasons;  // "code:reason" of every close received from a client
};

class QuicServer {
 public:
  virtual ~QuicServer() = default;
  virtual std::uint16_t port() const = 0;
  virtual QuicServerStats stats() const = 0;
  // Stops listening and drops every connection. Safe from any thread.
  virtual void stop() = 0;
};

// Binds the UDP socket and starts serving on `io`. Throws std::runtime_error when the certificate, key or
// address cannot be used.
std::shared_ptr<QuicServer> start_quic_server(boost::asio::io_context& io, QuicServerConfig config);

}  // namespace quorvane::server
