#pragma once
// The WebSocket transport of the alert stream: keeps one connection to the alert endpoint open, reports
// what it reads to the alert supervisor and reconnects 5 seconds after every failure until shut down.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "consumer.hpp"
#include "ws_connection.hpp"

namespace quorvane::core {

class WebSocketConsumer {
 public:
  // `url` is the endpoint to connect to, api_key query parameter included; log lines leave the key out.
  explicit WebSocketConsumer(std::string url, TlsOptions tls = {});

  // The consumer's whole life; returns only after a shutdown request (or when its task is cancelled).
  static boost::asio::awaitable<void> run(WebSocketConsumer consumer, AlertEventSender events,
                                          ShutdownReceiver shutdown);

  // One connection from dial to end: nothing when it ended because of a shutdown request, else the error
  // text.
  boost::asio::awaitable<std::optional<std::string>> connect_and_consume(const AlertEventSender& events,
                                                                         ShutdownReceiver& shutdown);

  const std::string& url() const { return url_; }

 private:
  std::string url_;
  TlsOptions tls_;
};

}  // namespace quorvane::core
