/*
 * Serves the alert stream over QUIC from a single UDP socket. Datagrams are handed to connections
 * by the sender's endpoint, and the first one from a new endpoint starts a coroutine for that
 * client. The coroutine reads one JSON auth line on a control stream, answers it, and then
 * normally sends each message with a length prefix on a one-way stream of its own, while pings and
 * pongs run beside it. Sockets, connections and coroutines are all used on one strand; the
 * statistics have a mutex so that other threads can read them. The configured faults spoil chosen
 * steps on purpose.
 */
#include "quic_server.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <simdjson.h>

#include "quic_connection.hpp"
#include "quic_wire.hpp"

namespace quorvane::server {

namespace asio = boost::asio;
using asio::ip::udp;
using core::QuicConnection;
using core::QuicRead;

namespace {

constexpr std::string_view kPingMessage = R"({"type":"Ping"})";
constexpr std::string_view kOkReply = "{\"status\":\"ok\"}\n";
constexpr std::string_view kRefusedReply = "{\"status\":\"error\",\"message\":\"invalid api key\"}\n";

// Puts the length in front of the payload so the reader knows where a message ends. The length is
// cast to 32 bits, so a payload must stay below 4 GiB; the 15 bytes of the ping message are
// announced as 15.
std::string frame(std::string_view payload) {
  auto len = core::encode_quic_length(static_cast<std::uint32_t>(payload.size()));
  std::string out(reinterpret_cast<const char*>(len.data()), len.size());
  out.append(payload);
  return out;
}

// The api_key of an auth line, or nothing when the line is not an auth request.
std::optional<std::string> auth_key(const std::string& line) {
  // simdjson needs readable padding behind the text, hence the padded copy. The string views it
  // returns point into buffers that die with this function, so the key is returned as a string of
  // its own.
  simdjson::ondemand::parser parser;
  simdjson::padded_string text(line);
  simdjson::ondemand::document doc;
  if (parser.iterate(text).get(doc)) return std::nullopt;
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return std::nullopt;
  std::string_view action;
  // The unordered lookup accepts the two fields in either order. An empty api_key is still an auth
  // request and comes back as an empty string, not as nothing.
  if (obj.find_field_unordered("action").get_string().get(action) || action != "auth") return std::nullopt;
  std::string_view key;
  if (obj.find_field_unordered("api_key").get_string().get(key)) return std::nullopt;
  return std::string(key);
}

// A cancelled timer ends the wait early instead of throwing, and the error is dropped. Callers
// therefore check again after each sleep whether the connection or the server has ended. The timer
// must outlive the wait.
asio::awaitable<void> sleep_for(asio::steady_timer& timer, std::chrono::milliseconds d) {
  timer.expires_after(d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Must be owned by a shared_ptr, since the handlers keep it alive through shared_from_this. After
// start, everything except port() and stats() runs on strand_, so the connection map and stopped_
// need no lock.
class Listener : public QuicServer, public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& io, QuicServerConfig config)
      : strand_(asio::make_strand(io)), config_(std::move(config)) {}

  void start() {
    auto creds = core::QuicCredentials::server(config_.cert_file, config_.key_file);
    if (auto* err = std::get_if<std::string>(&creds)) throw std::runtime_error("QUIC server: " + *err);
    options_.credentials = std::get<0>(creds);
    options_.alpn = config_.faults.wrong_alpn ? "not-quorvane-alerts" : std::string(core::kQuicAlpn);
    options_.idle_timeout = config_.idle_timeout;
    // One bidirectional stream is enough, because run_connection accepts a single control stream;
    // the message streams are opened from this side.
    options_.max_streams_bidi = 1;
    options_.max_streams_uni = 0;
    socket_ = std::make_shared<udp::socket>(strand_);
    boost::system::error_code ec;
    udp::endpoint ep(asio::ip::make_address(config_.address, ec), config_.port);
    if (ec) throw std::runtime_error("QUIC server: bad address " + config_.address);
    socket_->open(ep.protocol(), ec);
    // Skipped when open failed, so that ec still holds the first error for the message below.
    if (!ec) socket_->bind(ep, ec);
    if (ec) throw std::runtime_error("QUIC server: cannot bind " + config_.address + ": " + ec.message());
    // drain reads until the socket has nothing left. On a blocking socket that last read would
    // hold up the strand and every connection on it.
    socket_->non_blocking(true, ec);
    // Read back from the socket because a configured port of 0 lets the system choose. It is
    // written before the first handler is posted and never again, so port() can read it without a
    // lock.
    port_ = socket_->local_endpoint().port();
    asio::post(strand_, [self = shared_from_this()] { self->receive(); });
  }

  std::uint16_t port() const override { return port_; }

  QuicServerStats stats() const override {
    std::lock_guard lock(mutex_);
    return stats_;
  }

  // Only posts the work, so the socket may still be open when this returns. stopped_ is set before
  // the socket closes, so the handler of the aborted wait does not start another one.
  void stop() override {
    asio::post(strand_, [self = shared_from_this()] {
      self->stopped_ = true;
      boost::system::error_code ec;
      self->socket_->close(ec);
      for (auto& [ep, conn] : self->conns_) conn->shutdown();
      self->conns_.clear();
    });
  }

 private:
  void receive() {
    if (stopped_) return;
    socket_->async_wait(udp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      if (self->stopped_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
      self->drain();
      self->receive();
    });
  }

  // Reads what the socket holds, then lets each connection that got datagrams send once.
  void drain() {
    touched_.clear();
    // The limit gives timers and coroutines a turn on the strand under heavy traffic. Datagrams
    // beyond the 64th stay in the socket, and the next wait completes at once for them.
    for (int i = 0; i < kReceiveBatch && !stopped_; ++i) {
      boost::system::error_code ec;
      std::size_t n = socket_->receive_from(asio::buffer(buf_), from_, 0, ec);
      if (ec) break;  // would block, or an error reported for an earlier datagram
      if (auto conn = on_datagram(n)) {
        // Five datagrams from one client in a batch thus lead to one send, not five. The linear
        // search is cheap because the list cannot grow past the batch size.
        if (std::find(touched_.begin(), touched_.end(), conn) == touched_.end()) touched_.push_back(conn);
      }
    }
    for (auto& conn : touched_) conn->send_pending();
    touched_.clear();
  }

  // Returns the connection that should send after the batch, or null when the datagram was refused
  // or has just created a connection. Lookup is by address and port alone, so a client that
  // changes either is treated as a new one.
  std::shared_ptr<QuicConnection> on_datagram(std::size_t n) {
    auto it = conns_.find(from_);
    if (it != conns_.end()) {
      it->second->on_packet(buf_.data(), n, false);
      return it->second;
    }
    // accept is given the first datagram itself, so it must not go through on_packet as well.
    auto made = QuicConnection::accept(strand_, socket_, from_, buf_.data(), n, options_);
    if (!std::holds_alternative<std::shared_ptr<QuicConnection>>(made)) return nullptr;
    auto conn = std::get<0>(made);
    conns_[from_] = conn;
    {
      std::lock_guard lock(mutex_);
      ++stats_.connections;
    }
    asio::co_spawn(strand_, serve(conn), asio::detached);
    return nullptr;
  }

  void record_close(const QuicConnection& conn) {
    if (!conn.peer_close()) return;
    std::lock_guard lock(mutex_);
    // Stored as code and reason, for example "0:bye".
    stats_.close_reasons.push_back(std::to_string(conn.peer_close()->code) + ":" + conn.peer_close()->reason);
  }

  asio::awaitable<void> serve(std::shared_ptr<QuicConnection> conn) {
    auto self = shared_from_this();
    co_await run_connection(conn);
    // Stay until the connection is over so the client's close is seen.
    while (!conn->is_closed() && !stopped_) co_await conn->wait();
    record_close(*conn);
    conn->shutdown();
    auto it = conns_.find(conn->remote());
    // The pointer comparison makes sure that only this connection's own entry goes. After stop the
    // map is already empty and nothing is found.
    if (it != conns_.end() && it->second == conn) conns_.erase(it);
  }

  // Takes one client from handshake to message flow. An early return does not close the
  // connection: serve then waits until it is over, so a refused client is expected to close it.
  asio::awaitable<void> run_connection(std::shared_ptr<QuicConnection> conn) {
    if (co_await conn->handshake()) co_return;
    auto control = co_await conn->accept_stream();
    if (!std::holds_alternative<std::int64_t>(control)) co_return;
    const std::int64_t ctl = std::get<std::int64_t>(control);
    QuicRead line = co_await conn->read_line(ctl, 64 * 1024);
    if (line.status != QuicRead::Status::Ok) co_return;
    auto key = auth_key(line.data);
    // Recorded before the key is judged, so the statistics also show wrong keys.
    if (key) {
      std::lock_guard lock(mutex_);
      stats_.auth_keys.push_back(*key);
    }
    const QuicFaults& f = config_.faults;
    if (f.no_auth_reply) {
      while (!conn->is_closed() && !stopped_) co_await conn->wait();
      co_return;
    }
    // Without a configured key, any auth line passes, even one with an empty key; a line that is
    // not an auth request never does.
    bool accepted = key && (!config_.api_key || *config_.api_key == *key) && !f.refuse_auth;
    // Tested before the refusal, so this fault answers a wrong key in the same way. The reply is
    // one line of 5016 bytes with its newline, and the client is not counted as authenticated.
    if (f.oversized_reply) {
      conn->write(ctl, std::string(5000, 'x') + "{\"status\":\"ok\"}\n", false);
      co_return;
    }
    if (!accepted) {
      conn->write(ctl, std::string(kRefusedReply), false);
      co_return;
    }
    conn->write(ctl, std::string(kOkReply), false);
    {
      std::lock_guard lock(mutex_);
      ++stats_.authenticated;
    }
    if (f.silent) co_return;
    asio::co_spawn(strand_, read_pongs(conn, ctl), asio::detached);
    asio::co_spawn(strand_, send_pings(conn), asio::detached);
    co_await send_messages(conn);
  }

  asio::awaitable<void> read_pongs(std::shared_ptr<QuicConnection> conn, std::int64_t ctl) {
    for (;;) {
      QuicRead line = co_await conn->read_line(ctl, 4096);
      if (line.status != QuicRead::Status::Ok) co_return;
      // Compared byte for byte: a pong with other spacing or extra fields is skipped without being
      // counted.
      if (line.data == R"({"action":"pong"})") {
        std::lock_guard lock(mutex_);
        ++stats_.pongs;
      }
    }
  }

  // Sends one stream holding `bytes` and ends it.
  asio::awaitable<bool> send_stream(const std::shared_ptr<QuicConnection>& conn, std::string bytes) {
    while (!conn->is_closed() && !stopped_ && !conn->can_open_uni_stream()) co_await conn->wait();
    // The wait above ends either because the client allows another stream or because the
    // connection is over; this tells the two apart.
    if (conn->is_closed() || stopped_) co_return false;
    auto opened = conn->open_uni_stream();
    if (!std::holds_alternative<std::int64_t>(opened)) co_return false;
    auto id = std::get<std::int64_t>(opened);
    // write returns something that tests true on failure, hence the negation.
    bool ok = !conn->write(id, std::move(bytes), true);
    conn->drop_stream(id);
    co_return ok;
  }

  asio::awaitable<void> send_pings(std::shared_ptr<QuicConnection> conn) {
    asio::steady_timer timer(strand_);
    while (!conn->is_closed() && !stopped_) {
      // Sleeping first puts the first ping one full interval after the auth reply.
      co_await sleep_for(timer, config_.ping_interval);
      if (conn->is_closed() || stopped_) break;
      co_await send_stream(conn, frame(kPingMessage));
    }
  }

  // Counts messages from the burst and from message_source; pings and the streams made by faults
  // are left out.
  void count_sent() {
    std::lock_guard lock(mutex_);
    ++stats_.messages_sent;
  }

  asio::awaitable<void> send_messages(std::shared_ptr<QuicConnection> conn) {
    const QuicFaults& f = config_.faults;
    if (f.oversized_length) {
      auto len = core::encode_quic_length(core::kQuicMaxPayload + 1);
      co_await send_stream(conn, std::string(reinterpret_cast<const char*>(len.data()), len.size()));
    }
    // The length is given explicitly because the text starts with zero bytes, which would
    // otherwise end it at once and leave an empty string.
    if (f.truncated_stream) co_await send_stream(conn, std::string("\x00\x00\x01", 3));
    if (f.stalled_stream) {
      // 100 bytes announced, one sent, the stream left open: the rest never comes.
      while (!conn->is_closed() && !stopped_ && !conn->can_open_uni_stream()) co_await conn->wait();
      auto opened = conn->open_uni_stream();
      if (std::holds_alternative<std::int64_t>(opened))
        conn->write(std::get<std::int64_t>(opened), std::string("\x00\x00\x00\x64{", 5), false);
    }
    if (f.invalid_utf8) co_await send_stream(conn, frame("{\"type\":\"Ping\xff\xfe\"}"));
    if (config_.burst > 0 && config_.burst_source) {
      BurstReplay replay(*config_.burst_source, kBurstPool);
      // Only alerts count towards the burst. With a burst of 3 and the messages alert, news,
      // alert, alert, four streams are sent and messages_sent grows by 4.
      for (std::uint64_t alerts = 0; alerts < config_.burst;) {
        const std::string& msg = replay.next();
        if (is_alert_message(msg)) ++alerts;
        if (!co_await send_stream(conn, frame(msg))) co_return;
        count_sent();
      }
    }
    std::uint64_t index = 0;
    asio::steady_timer timer(strand_);
    if (f.two_messages_per_stream && config_.message_source) {
      auto first = config_.message_source(0);
      auto second = config_.message_source(1);
      if (first && second) {
        co_await send_stream(conn, frame(*first) + frame(*second));
        count_sent();
        count_sent();
        // Messages 0 and 1 have gone out together, so the loop goes on with 2. If either was
        // missing, index stays 0 and the loop sends them singly.
        index = 2;
      }
    }
    while (config_.message_source && !conn->is_closed() && !stopped_) {
      auto msg = config_.message_source(index);
      if (!msg) {
        // The same index is asked for again later. The floor of 50 ms keeps an interval of 0 from
        // turning this into a busy loop.
        co_await sleep_for(timer, std::max(config_.message_interval, std::chrono::milliseconds(50)));
        continue;
      }
      ++index;
      if (!co_await send_stream(conn, frame(*msg))) break;
      count_sent();
      // With an interval of 0 there is no pause, and only the client's stream limit slows the
      // sending.
      if (config_.message_interval.count() > 0) co_await sleep_for(timer, config_.message_interval);
    }
  }

  asio::strand<asio::io_context::executor_type> strand_;
  QuicServerConfig config_;
  QuicConnection::Options options_;
  std::shared_ptr<udp::socket> socket_;
  std::uint16_t port_ = 0;
  static constexpr int kReceiveBatch = 64;
  // Larger than any UDP payload, so no datagram is cut short. Its content and from_ are valid only
  // until the next receive.
  std::array<std::uint8_t, 65536> buf_{};
  std::vector<std::shared_ptr<QuicConnection>> touched_;
  udp::endpoint from_;
  std::map<udp::endpoint, std::shared_ptr<QuicConnection>> conns_;
  bool stopped_ = false;

  // Guards stats_ and nothing else.
  mutable std::mutex mutex_;
  QuicServerStats stats_;
};

}  // namespace

// Construction and start are separate because shared_from_this does not work inside a constructor.
// A bad certificate, address or port throws from here; on success port() is valid at once, but
// clients are served only while io runs.
std::shared_ptr<QuicServer> start_quic_server(asio::io_context& io, QuicServerConfig config) {
  auto listener = std::make_shared<Listener>(io, std::move(config));
  listener->start();
  return listener;
}

}  // namespace quorvane::server
