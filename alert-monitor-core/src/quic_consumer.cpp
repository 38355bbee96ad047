#include "quic_consumer.hpp"

#include <sstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging.hpp"
#include "quic_connection.hpp"
#include "quic_wire.hpp"
#include "server_message.hpp"

namespace quorvane::core {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;

namespace {

constexpr auto kRetryDelay = std::chrono::seconds(5);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr std::uint64_t kMaxUniStreams = 100;

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = logging::get("quic_consumer");
  return logger;
}

std::string endpoint_text(const udp::endpoint& ep) {
  std::ostringstream out;
  out << ep;
  return out.str();
}

// Resolves the URL to a remote address and the name the certificate must carry.
asio::awaitable<std::variant<std::pair<udp::endpoint, std::string>, std::string>> resolve(const std::string& url) {
  auto parsed = parse_quic_url(url);
  if (auto* err = std::get_if<std::string>(&parsed)) co_return *err;
  const QuicTarget& target = std::get<QuicTarget>(parsed);
  if (target.ip) co_return std::pair{udp::endpoint(*target.ip, target.port), target.server_name};
  udp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fmt::format("DNS resolution failed for '{}': {}", target.host, ec.message());
  if (results.empty()) co_return fmt::format("No addresses found for '{}'", target.host);
  co_return std::pair{results.begin()->endpoint(), target.server_name};
}

// Closes and stops the connection whichever way the coroutine leaves.
struct ConnectionGuard {
  std::shared_ptr<QuicConnection> conn;
  ~ConnectionGuard() {
    if (!conn) return;
    if (!conn->is_closed()) conn->close(0, "");
    conn->shutdown();
  }
};

// `op`, unless the shutdown flag is set first: then none, and `op` is cancelled.
template <class T>
asio::awaitable<std::optional<T>> unless_stopped(asio::awaitable<T> op, ShutdownReceiver& shutdown) {
  auto first = co_await (std::move(op) || wait_shutdown_set(shutdown));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

// The message streams, one message each, until the connection fails (the error text). Raced once against
// the shutdown flag by the caller rather than wait by wait: a race costs a parallel group (two coroutine
// frames and the cancellation of the loser), and the loop waits for the server after nearly every batch
// of datagrams.
asio::awaitable<std::string> receive_messages(QuicConnection& conn, std::int64_t control,
                                              const AlertEventSender& events, ShutdownReceiver& shutdown) {
  for (;;) {
    if (shutdown_requested(shutdown)) co_return std::string();  // the race's other side ends it
    auto stream = conn.poll_stream();
    if (!stream) {
      if (conn.is_closed()) {
        log()->error("QUIC alert: uni stream accept error: {}", conn.error());
        co_return fmt::format("QUIC uni stream error: {}", conn.error());
      }
      co_await conn.wait();
      continue;
    }
    const std::int64_t id = *stream;
    // Under a burst a message has nearly always arrived whole with its stream: such a read is taken at
    // once, without a coroutine of its own.
    auto header = conn.try_read_exact(id, 4);
    if (!header) header = co_await conn.read_exact(id, 4);
    if (header->status != QuicRead::Status::Ok) {
      conn.drop_stream(id);
      continue;
    }
    std::array<std::uint8_t, 4> len_bytes{};
    std::copy(header->data.begin(), header->data.end(), len_bytes.begin());
    const std::uint32_t n = decode_quic_length(len_bytes);
    if (n > kQuicMaxPayload) {
      log()->warn("QUIC alert: payload too large: {} bytes", n);
      conn.drop_stream(id);
      continue;
    }
    auto payload = conn.try_read_exact(id, n);
    if (!payload) payload = co_await conn.read_exact(id, n);
    conn.drop_stream(id);
    if (payload->status != QuicRead::Status::Ok) continue;
    if (auto err = utf8_error(payload->data)) {
      log()->debug("QUIC alert: invalid UTF-8: {}", *err);
      continue;
    }
    if (co_await dispatch_server_text(payload->data, events, *log(), kQuicDispatchTexts)) {
      conn.write(control, std::string(kQuicPong), false);  // a failed pong is not an error
    }
  }
}

// One connection, run on its own strand: handshake, authentication, then one message per stream. Every
// wait for the peer is raced against the shutdown flag (a stop or a reconnect order), so that an attempt
// never outlives its order; a stop before authentication ends the connection without a log line.
asio::awaitable<std::optional<std::string>> consume(std::string url, std::string api_key,
                                                    std::optional<std::string> extra_ca_file,
                                                    AlertEventSender events, ShutdownReceiver shutdown) {
  auto resolved = co_await resolve(url);
  if (auto* err = std::get_if<std::string>(&resolved)) co_return *err;
  auto [remote, server_name] = std::get<0>(resolved);
  if (!remote.address().is_v4()) co_return fmt::format("invalid remote address: {}", endpoint_text(remote));

  auto creds = QuicCredentials::client(extra_ca_file);
  if (auto* err = std::get_if<std::string>(&creds)) co_return *err;

  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<udp::socket>(executor);
  boost::system::error_code ec;
  socket->open(udp::v4(), ec);
  if (!ec) socket->bind(udp::endpoint(udp::v4(), 0), ec);
  if (!ec) socket->non_blocking(true, ec);
  if (ec) co_return fmt::format("failed to create the client endpoint: {}", ec.message());

  QuicConnection::Options options;
  options.alpn = std::string(kQuicAlpn);
  options.credentials = std::get<0>(creds);
  options.idle_timeout = kIdleTimeout;
  options.max_streams_uni = kMaxUniStreams;
  options.server_name = server_name;
  auto made = QuicConnection::connect(executor, socket, remote, options);
  if (auto* err = std::get_if<std::string>(&made)) co_return *err;
  ConnectionGuard guard{std::get<0>(made)};
  QuicConnection& conn = *guard.conn;
  conn.start_receiving();
  asio::steady_timer limit(executor, kHandshakeLimit);
  auto handshake =
      co_await (conn.handshake() || wait_shutdown_set(shutdown) || limit.async_wait(asio::use_awaitable));
  if (handshake.index() == 1) co_return std::nullopt;
  if (handshake.index() == 2) co_return std::string("QUIC handshake timed out after 10 seconds");
  if (auto& err = std::get<0>(handshake)) co_return *err;
  log()->info("QUIC alerts: connected to {}", endpoint_text(remote));

  auto opened = conn.open_bidi_stream();
  if (auto* err = std::get_if<std::string>(&opened)) co_return *err;
  const std::int64_t control = std::get<std::int64_t>(opened);
  if (auto err = conn.write(control, quic_auth_line(api_key), false)) co_return *err;
  auto answered = co_await unless_stopped(read_line(conn, control), shutdown);
  if (!answered) co_return std::nullopt;
  QuicLine reply = std::move(*answered);
  if (!reply.ok) co_return reply.text;
  if (auto err = utf8_error(reply.text)) co_return *err;
  if (!quic_auth_accepted(reply.text)) co_return fmt::format("QUIC auth failed: {}", reply.text);
  log()->info("QUIC alerts: authenticated");
  co_await report(events, AlertEvent::connected());

  // A stop while a message is read or handed on abandons that message (its stream is dropped with the
  // connection).
  auto ended = co_await (receive_messages(conn, control, events, shutdown) || wait_shutdown_set(shutdown));
  if (ended.index() == 1 || shutdown_requested(shutdown)) {
    log()->info("QUIC alerts: shutdown signal");
    conn.close(0, "shutdown");
    co_return std::nullopt;
  }
  co_return std::get<0>(std::move(ended));
}

}  // namespace

asio::awaitable<QuicLine> read_line(QuicConnection& conn, std::int64_t stream) {
  QuicRead r = co_await conn.read_line(stream, kQuicMaxLine);
  switch (r.status) {
    case QuicRead::Status::Ok:
      co_return QuicLine{true, std::move(r.data)};
    case QuicRead::Status::TooLarge:
      co_return QuicLine{false, "Response too large"};
    case QuicRead::Status::Ended:
      break;
  }
  co_return QuicLine{false, fmt::format("read_line failed: {}", r.error)};
}

QuicConsumer::QuicConsumer(std::string url, std::optional<std::string> api_key,
                           std::optional<std::string> extra_ca_file)
    : url_(std::move(url)), api_key_(std::move(api_key)), extra_ca_file_(std::move(extra_ca_file)) {}

asio::awaitable<std::optional<std::string>> QuicConsumer::connect_and_consume(AlertEventSender events,
                                                                              ShutdownReceiver shutdown) {
  // Every piece of one connection lives on one strand. The connection ends on the shutdown flag, not on
  // cancellation of the caller: a cancellation handed across to the other strand could arrive after the
  // connection's coroutine is gone, so none is connected.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, consume(url_, api_key_.value_or(""), extra_ca_file_, events, shutdown),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

asio::awaitable<void> QuicConsumer::run(AlertEventSender events, ShutdownReceiver shutdown) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (shutdown_requested(shutdown)) {
      log()->info("Shutdown requested, stopping QUIC alert consumer");
      co_return;
    }
    auto err = co_await connect_and_consume(events, shutdown);
    if (!err) co_return;
    log()->error("QUIC alert error: {}", *err);
    co_await report(events, AlertEvent::disconnected());
    timer.expires_after(kRetryDelay);
    boost::system::error_code ec;
    auto which = co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)) ||
                           wait_shutdown_change(shutdown));
    if (which.index() == 0) {
      log()->info("Reconnecting to QUIC alerts...");
    } else if (shutdown_requested(shutdown)) {
      co_return;
    }  // changed but still false: connect again at once
  }
}

}  // namespace quorvane::core
