#pragma once
// The TCP listener of the local alert server. One port serves plain HTTP and WebSocket and, when a
// certificate is configured, also HTTPS and secure WebSocket (each connection is sniffed for a TLS hello).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "control.hpp"

namespace quorvane::server {

class Server {
 public:
  // `tls` may be null: then the port speaks plain HTTP and WebSocket only.
  Server(boost::asio::io_context& io, Hub& hub, std::shared_ptr<boost::asio::ssl::context> tls);

  // Binds and listens; throws boost::system::system_error when the address cannot be used.
  void listen(const std::string& host, std::uint16_t port);
  std::uint16_t port() const;
  // Starts accepting connections on the I/O context.
  void start();
  void stop();

 private:
  boost::asio::io_context& io_;
  Hub& hub_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace quorvane::server
