#pragma once
// One client WebSocket connection (ws:// or wss://), shared by the three stream consumers, and a reader
// task that hands each incoming message to a handler while the owner of the connection waits for its own
// events (shutdown, reconnect orders). The handshake goes through Boost.Beast's HTTP layer; frames are
// taken straight from a large receive buffer, every frame already received without a round through the
// event loop.
//
// TLS peers are always verified: against the system trust roots, plus an optional extra CA file.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async.hpp"

namespace quorvane::core {

struct TlsOptions {
  // A PEM file of additional trusted CA certificates (tests use their own CA); none: system roots only.
  std::optional<std::string> extra_ca_file;
};

// The URL as it may be logged: every api_key query parameter removed, and a fragment that holds one.
std::string redact_api_key(std::string_view url);

class WsConnection {
 public:
  struct Incoming {
    enum class Kind {
      Text,     // data: the message
      Binary,   // data: the message
      Closed,   // close frame from the server; data: "<code> <reason>", "<code>" or "none"
      Error,    // read error; data: the client's error text
      Ended,    // the stream ended without a close frame
    };
    Kind kind = Kind::Ended;
    std::string data;
  };

  enum class Control { Ping, Pong, Close };

  struct Opened {
    std::shared_ptr<WsConnection> conn;  // null on failure
    std::string error;                   // the failure's text
    std::string status;                  // handshake response, e.g. "101 Switching Protocols"
    bool keepalive = false;              // TCP keep-alive was switched on
  };

  struct Impl;

  // Dials and performs the client handshake. With `tune_socket`, TCP_NODELAY is switched on and TCP
  // keep-alive set to 30 s idle / 10 s interval.
  static boost::asio::awaitable<Opened> open(std::string url, TlsOptions tls, bool tune_socket);

  explicit WsConnection(std::unique_ptr<Impl> impl);
  ~WsConnection();

  // Called for each control frame as it is read. A ping is answered by the client with a pong that
  // carries the same payload.
  void on_control(std::function<void(Control, std::string_view payload)> cb);

  // The next message or the end of the connection, into `item` (whose text room is reused). One read at
  // a time.
  boost::asio::awaitable<void> read(Incoming& item);
  // Sends one text message; false when the write failed.
  boost::asio::awaitable<bool> write_text(std::string text);
  // Sends a Close frame without code or reason and waits until it is written (bounded); errors are
  // ignored.
  boost::asio::awaitable<void> close();
  // Closes the socket at once; pending operations fail.
  void abort();

 private:
  std::unique_ptr<Impl> impl_;
};

// The frame reading of WsConnection::read without the socket: takes one frame at a time from the front of
// the bytes received and puts a message together across fragments (and across calls, while more bytes are
// read). Text is checked as UTF-8 fragment by fragment, so a bad message fails at its first bad fragment.
class WsMessageDecoder {
 public:
  struct Step {
    enum class Kind {
      Done,      // `item` holds the result: Text, Binary, Closed or Error (Closed: payload is the Close body)
      Ping,      // a ping to answer; payload: its body
      Pong,      // payload: its body
      Fragment,  // a fragment of a message was taken; the message goes on
      NeedMore,  // no whole frame at the front; need: that frame's size when its header is there, else 0
    };
    Kind kind = Kind::NeedMore;
    std::size_t consumed = 0;  // bytes taken from the front of the input
    std::size_t need = 0;
    std::string_view payload;  // points into the input
  };

  // The largest message (and frame) accepted; a larger one is an error.
  static constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

  // Starts the next message into `item` (whose text room is kept).
  void start(WsConnection::Incoming& item);
  // Decodes the frame at the front of `input`.
  Step next(std::string_view input, WsConnection::Incoming& item);

 private:
  bool in_message_ = false;
  bool text_ = false;
  std::size_t checked_ = 0;  // bytes of the text so far known to be whole, valid UTF-8 sequences
};

// Reads a connection on a task of its own (on the caller's executor, which must be a strand or a
// single-threaded context shared with the owner). The handler is called for every item in order; reading
// stops after a terminal item (Closed, Error, Ended), when the handler returns false, or after stop().
class WsReader : public std::enable_shared_from_this<WsReader> {
 public:
  using Handler = std::function<boost::asio::awaitable<bool>(WsConnection::Incoming&)>;

  static std::shared_ptr<WsReader> start(const boost::asio::any_io_executor& ex,
                                         std::shared_ptr<WsConnection> conn, Handler handler);

  // Completes once the reader has ended (may complete spuriously: check done()).
  template <class Token = boost::asio::deferred_t>
  auto async_wait(Token&& token = {}) {
    return done_signal_.async_wait(std::forward<Token>(token));
  }
  bool done() const { return done_; }
  // The item that ended the reading, when it ended by itself.
  const std::optional<WsConnection::Incoming>& end() const { return end_; }
  // Marks the reader as stopping: no further item is handed to the handler.
  void stop() { stopping_ = true; }
  bool stopping() const { return stopping_; }

  WsReader(const boost::asio::any_io_executor& ex, std::shared_ptr<WsConnection> conn, Handler handler)
      : conn_(std::move(conn)), handler_(std::move(handler)), done_signal_(ex) {}

 private:
  boost::asio::awaitable<void> loop();

  std::shared_ptr<WsConnection> conn_;
  Handler handler_;
  Notifier done_signal_;
  bool done_ = false;
  bool stopping_ = false;
  std::optional<WsConnection::Incoming> end_;
};

}  // namespace quorvane::core
