#pragma once
// The QUIC transport of the alert stream: one connection at a time to the alert server, authenticated on
// a control stream, each server message on a unidirectional stream of its own. Reports to the alert
// supervisor over its event channel and reconnects 5 seconds after every failure until shut down.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async.hpp"
#include "consumer.hpp"

namespace quorvane::core {

class QuicConnection;

// Outcome of reading the authentication reply.
struct QuicLine {
  bool ok = false;
  std::string text;  // the line when ok, else the error text
};

// Reads one line from a stream, one byte at a time up to the line feed (not included). Errors:
// "Response too large" (more than 4096 bytes) and "read_line failed: {}".
boost::asio::awaitable<QuicLine> read_line(QuicConnection& conn, std::int64_t stream);

class QuicConsumer {
 public:
  // `url` is quic://host:port or quic://ip:port. `extra_ca_file` adds a PEM CA to the platform's trust
  // roots (certificates are always verified).
  QuicConsumer(std::string url, std::optional<std::string> api_key,
               std::optional<std::string> extra_ca_file = std::nullopt);

  // The consumer's whole life: connects, consumes, reconnects 5 s after a failure; returns only after a
  // shutdown request.
  boost::asio::awaitable<void> run(AlertEventSender events, ShutdownReceiver shutdown);

  // One connection from URL parsing to its end. Returns nothing when it ended because of a shutdown
  // request, else the error text.
  boost::asio::awaitable<std::optional<std::string>> connect_and_consume(AlertEventSender events,
                                                                         ShutdownReceiver shutdown);

 private:
  std::string url_;
  std::optional<std::string> api_key_;
  std::optional<std::string> extra_ca_file_;
};

}  // namespace quorvane::core
