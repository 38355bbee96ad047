#include "ws_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

// The WebSocket stream closes its transport through these (found by argument-dependent lookup); the
// buffered layer hands the job to the TCP stream beneath it.
namespace boost::beast {

template <class DynamicBuffer>
void teardown(role_type role, buffered_read_stream<tcp_stream, DynamicBuffer>& stream, error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class DynamicBuffer, class TeardownHandler>
void async_teardown(role_type role, buffered_read_stream<tcp_stream, DynamicBuffer>& stream,
                    TeardownHandler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace boost::beast

namespace quorvane::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Upper bound for the closing handshake (the server answering our Close frame).
constexpr auto kCloseTimeout = std::chrono::seconds(5);

// Plain connections read the socket through a large buffer: the WebSocket stream itself reads at most
// 1,536 bytes at a time, which under a burst costs a system call and a reactor wake-up per message.
using BufferedTcp = beast::buffered_read_stream<beast::tcp_stream, beast::flat_buffer>;
constexpr std::size_t kReadBufferBytes = 64 * 1024;
using PlainWs = websocket::stream<BufferedTcp>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

struct Target {
  bool tls = false;
  std::string host;         // for resolving and certificate checks (IPv6 without brackets)
  std::string port;
  std::string host_header;  // host[:port] as written in the URL
  std::string path;         // path and query
};

std::variant<Target, std::string> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fmt::format("URL error: {}", parsed.error().message());
  const auto& u = *parsed;
  Target t;
  std::string scheme(u.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return fmt::format("URL error: unsupported URL scheme \"{}\"", scheme);
  }
  t.host = u.host_address();
  if (t.host.empty()) return std::string("URL error: no host name in the URL");
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = std::string(u.encoded_target());
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  return t;
}

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Nagle off (unchecked); keep-alive on with 30 s idle time and 10 s between probes.
bool tune(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  if (ec) return false;
  int idle = 30;
  int interval = 10;
  int fd = sock.native_handle();
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) return false;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) return false;
  return true;
}

std::string close_text(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return "none";
  if (reason.reason.empty()) return std::to_string(reason.code);
  return fmt::format("{} {}", reason.code, std::string_view(reason.reason.data(), reason.reason.size()));
}

std::string handshake_error(const boost::system::error_code& ec,
                            const websocket::response_type& res) {
  if (ec == websocket::error::upgrade_declined && res.result_int() != 0)
    return fmt::format("HTTP error: {} {}", res.result_int(), std::string(res.reason()));
  return ec.message();
}

}  // namespace

std::string redact_api_key(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    // Not a URL we can take apart: show it without its query, where a key would be.
    auto q = url.find_first_of("?#");
    return std::string(url.substr(0, q));
  }
  boost::urls::url u(*parsed);
  auto params = u.params();
  for (auto it = params.begin(); it != params.end();) {
    if ((*it).key == "api_key") {
      it = params.erase(it);
    } else {
      ++it;
    }
  }
  if (u.has_query() && u.encoded_query().empty()) u.remove_query();
  return std::string(u.buffer());
}

struct WsConnection::Impl {
  // The TLS context must outlive the stream that uses it.
  std::unique_ptr<ssl::context> tls_ctx;
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  std::function<void(Control, std::string_view)> control;
  beast::flat_buffer buffer;

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& p) -> decltype(auto) { return f(*p); }, ws);
  }

  tcp::socket& socket() {
    return visit([](auto& s) -> tcp::socket& { return beast::get_lowest_layer(s).socket(); });
  }
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::~WsConnection() = default;

asio::awaitable<WsConnection::Opened> WsConnection::open(std::string url, TlsOptions tls, bool tune_socket) {
  Opened out;
  auto target_or_error = parse_target(url);
  if (auto* err = std::get_if<std::string>(&target_or_error)) {
    out.error = *err;
    co_return out;
  }
  const Target& target = std::get<Target>(target_or_error);
  auto ex = co_await asio::this_coro::executor;

  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, kUse);
  if (rec) {
    out.error = fmt::format("IO error: {}", rec.message());
    co_return out;
  }

  auto impl = std::make_unique<Impl>();
  if (target.tls) {
    impl->tls_ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    impl->tls_ctx->set_default_verify_paths(ec);
    if (tls.extra_ca_file) {
      impl->tls_ctx->load_verify_file(*tls.extra_ca_file, ec);
      if (ec) {
        out.error = fmt::format("TLS error: cannot load CA file {}: {}", *tls.extra_ca_file, ec.message());
        co_return out;
      }
    }
    impl->tls_ctx->set_verify_mode(ssl::verify_peer);
    impl->ws = std::make_unique<TlsWs>(ex, *impl->tls_ctx);
  } else {
    auto plain = std::make_unique<PlainWs>(ex);
    // Each read asks for the free room of the buffer (at least 512 bytes), so the room is made up front.
    plain->next_layer().capacity(kReadBufferBytes);
    plain->next_layer().buffer().reserve(kReadBufferBytes);
    impl->ws = std::move(plain);
  }

  auto [cec, ep] = co_await impl->visit(
      [&](auto& s) { return beast::get_lowest_layer(s).async_connect(endpoints, kUse); });
  if (cec) {
    out.error = fmt::format("IO error: {}", cec.message());
    co_return out;
  }

  if (auto* p = std::get_if<std::unique_ptr<TlsWs>>(&impl->ws)) {
    auto& stream = (*p)->next_layer();
    if (!is_ip_address(target.host)) SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str());
    stream.set_verify_callback(ssl::host_name_verification(target.host));
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kUse);
    if (hec) {
      out.error = fmt::format("TLS error: {}", hec.message());
      co_return out;
    }
  }

  websocket::response_type res;
  auto [wec] = co_await impl->visit(
      [&](auto& s) { return s.async_handshake(res, target.host_header, target.path, kUse); });
  if (wec) {
    out.error = handshake_error(wec, res);
    co_return out;
  }
  out.status = fmt::format("{} {}", res.result_int(), std::string(res.reason()));

  impl->visit([](auto& s) {
    // Only the closing handshake is bounded; an open connection has no idle limit.
    websocket::stream_base::timeout opt{kCloseTimeout, websocket::stream_base::none(), false};
    s.set_option(opt);
    // Remove the per-operation expiry set during connect.
    beast::get_lowest_layer(s).expires_never();
  });
  if (tune_socket) out.keepalive = tune(impl->socket());

  auto conn = std::make_shared<WsConnection>(std::move(impl));
  Impl* raw = conn->impl_.get();
  raw->visit([raw](auto& s) {
    s.control_callback([raw](websocket::frame_type kind, beast::string_view payload) {
      if (!raw->control) return;
      Control c = kind == websocket::frame_type::ping   ? Control::Ping
                  : kind == websocket::frame_type::pong ? Control::Pong
                                                        : Control::Close;
      raw->control(c, std::string_view(payload.data(), payload.size()));
    });
  });
  out.conn = std::move(conn);
  co_return out;
}

void WsConnection::on_control(std::function<void(Control, std::string_view)> cb) {
  impl_->control = std::move(cb);
}

asio::awaitable<void> WsConnection::read(Incoming& item) {
  item.data.clear();  // the text's room is kept for the next message
  impl_->buffer.clear();
  auto [ec, n] = co_await impl_->visit([&](auto& s) { return s.async_read(impl_->buffer, kUse); });
  if (!ec) {
    bool text = impl_->visit([](auto& s) { return s.got_text(); });
    item.kind = text ? Incoming::Kind::Text : Incoming::Kind::Binary;
    const auto data = impl_->buffer.cdata();
    item.data.assign(static_cast<const char*>(data.data()), data.size());
  } else if (ec == websocket::error::closed) {
    item.kind = Incoming::Kind::Closed;
    item.data = close_text(impl_->visit([](auto& s) { return s.reason(); }));
  } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    item.kind = Incoming::Kind::Ended;
  } else {
    item.kind = Incoming::Kind::Error;
    item.data = ec.message();
  }
}

asio::awaitable<bool> WsConnection::write_text(std::string text) {
  auto [ec, n] = co_await impl_->visit([&](auto& s) {
    s.text(true);
    return s.async_write(asio::buffer(text), kUse);
  });
  co_return !ec;
}

asio::awaitable<void> WsConnection::close() {
  auto [ec] = co_await impl_->visit([](auto& s) { return s.async_close(websocket::close_reason{}, kUse); });
  (void)ec;
}

void WsConnection::abort() {
  boost::system::error_code ec;
  auto& sock = impl_->socket();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

std::shared_ptr<WsReader> WsReader::start(const asio::any_io_executor& ex, std::shared_ptr<WsConnection> conn,
                                          Handler handler) {
  auto reader = std::make_shared<WsReader>(ex, std::move(conn), std::move(handler));
  asio::co_spawn(ex, [reader]() -> asio::awaitable<void> { co_await reader->loop(); }, asio::detached);
  return reader;
}

asio::awaitable<void> WsReader::loop() {
  try {
    WsConnection::Incoming item;
    while (!stopping_) {
      co_await conn_->read(item);
      if (stopping_) break;
      bool terminal = item.kind == WsConnection::Incoming::Kind::Closed ||
                      item.kind == WsConnection::Incoming::Kind::Error ||
                      item.kind == WsConnection::Incoming::Kind::Ended;
      if (terminal) {
        end_ = std::move(item);
        break;
      }
      if (!co_await handler_(item)) break;
    }
  } catch (const std::exception&) {
    // A handler that failed ends the reading like a read error would.
    if (!end_) end_ = WsConnection::Incoming{WsConnection::Incoming::Kind::Error, "reader stopped"};
  }
  done_ = true;
  done_signal_.notify();
}

}  // namespace quorvane::core
