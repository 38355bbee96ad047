#include "ws_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/container/vector.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <simdjson.h>

namespace quorvane::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Upper bound for writing our Close frame when the connection is shut down.
constexpr auto kCloseTimeout = std::chrono::seconds(5);
// The socket is read in large pieces: under a burst one read brings a few hundred messages, which are then
// taken from the buffer without going back to the event loop, and the sender is woken by fewer window
// updates (a burst through the whole back end: more alerts a second than with 64 KiB in each of eight
// pairs, median 5 %). The buffer is not cleared when it is made or grown, so its pages become resident
// only as far as reads have reached into it.
constexpr std::size_t kReadChunkBytes = 256 * 1024;
// The largest handshake response accepted.
constexpr std::uint32_t kMaxHandshakeBytes = 64 * 1024;
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

using TlsStream = ssl::stream<tcp::socket>;

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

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

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A fresh Sec-WebSocket-Key: 16 random bytes, base64.
std::string make_key() {
  std::array<unsigned char, 16> raw{};
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  return base64(raw.data(), raw.size());
}

// The Sec-WebSocket-Accept value the server must answer `key` with.
std::string expected_accept(std::string_view key) {
  std::string joined(key);
  joined += kAcceptGuid;
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  return base64(digest.data(), digest.size());
}

bool valid_utf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

// One client frame: FIN set, masked with a random key as every client frame must be.
std::string encode_frame(Opcode opcode, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  std::array<unsigned char, 4> mask{};
  RAND_bytes(mask.data(), static_cast<int>(mask.size()));
  out.append(reinterpret_cast<const char*>(mask.data()), mask.size());
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return out;
}

// Whether a text's bytes so far can still become valid UTF-8: [checked, end) is checked, and `checked`
// moves past every whole sequence (a sequence cut at the end is checked as far as it goes).
bool utf8_prefix_valid(std::string_view text, std::size_t& checked) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t cut = text.size();
  // A sequence cut at the end starts at most three bytes before it.
  for (std::size_t back = 1; back <= 3 && back <= text.size() - checked; ++back) {
    const unsigned char c = s[text.size() - back];
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len > back) cut = text.size() - back;
    break;
  }
  if (!simdjson::validate_utf8(text.data() + checked, cut - checked)) return false;
  checked = cut;
  if (cut == text.size()) return true;
  // The cut sequence: a lead byte that starts a sequence, and second byte in the range that lead allows.
  const unsigned char lead = s[cut];
  if (lead < 0xC2 || lead > 0xF4) return false;
  if (cut + 1 < text.size()) {
    const unsigned char second = s[cut + 1];
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
    if (second < lo || second > hi) return false;
  }
  // A third byte, if there, is a continuation byte (the scan above stopped at the lead).
  return true;
}

// Close codes a peer may send: the defined ones and those of libraries and applications (3000 and up).
bool valid_close_code(unsigned code) {
  if (code < 1000) return false;
  if (code <= 1003) return true;
  if (code <= 1006) return false;  // 1004 is reserved; 1005 and 1006 stand for no frame, never on the wire
  if (code <= 1013) return true;
  return code >= 3000;             // 1014 to 2999 are reserved for the protocol itself
}

std::string close_text(std::string_view body) {
  if (body.empty()) return "none";
  const unsigned code = (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
  if (body.size() == 2) return std::to_string(code);
  return fmt::format("{} {}", code, body.substr(2));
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
  // A key written after a fragment mark is no query parameter, but it is the key all the same.
  if (u.has_fragment() && u.encoded_fragment().find("api_key") != std::string_view::npos)
    u.remove_fragment();
  return std::string(u.buffer());
}

// The connection after the handshake: frames are read from a large buffer of received bytes, so that a
// read of the socket is needed only when no whole frame is left in it.
struct WsConnection::Impl {
  explicit Impl(const asio::any_io_executor& ex) : executor(ex), write_done(ex) {}

  asio::any_io_executor executor;
  // The TLS context must outlive the stream that uses it.
  std::unique_ptr<ssl::context> tls_ctx;
  std::variant<std::unique_ptr<tcp::socket>, std::unique_ptr<TlsStream>> stream;
  std::function<void(Control, std::string_view)> control;

  // Received bytes not taken yet: [begin, end) of `rx`.
  boost::container::vector<char> rx = boost::container::vector<char>(kReadChunkBytes, boost::container::default_init);
  std::size_t begin = 0;
  std::size_t end = 0;

  // Writes go out one at a time (a pong from the reader, a text message, the Close frame).
  bool writing = false;
  Notifier write_done;

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& p) -> decltype(auto) { return f(*p); }, stream);
  }

  tcp::socket& socket() {
    return visit([](auto& s) -> tcp::socket& { return beast::get_lowest_layer(s); });
  }

  // Makes room for `wanted` more bytes after what is buffered, moving that to the front.
  void make_room(std::size_t wanted) {
    if (begin > 0) {
      std::memmove(rx.data(), rx.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (rx.size() - end < wanted) rx.resize(end + wanted, boost::container::default_init);
  }

  // Reads more bytes into the buffer; `frame_size` is the size of the frame waiting for them, when known.
  asio::awaitable<boost::system::error_code> fill(std::size_t frame_size) {
    const std::size_t buffered = end - begin;
    std::size_t wanted = kReadChunkBytes;
    if (frame_size > buffered) wanted = std::max(wanted, frame_size - buffered);
    if (rx.size() - end < wanted || begin == end) make_room(wanted);
    auto [ec, n] = co_await visit([&](auto& s) {
      return s.async_read_some(asio::buffer(rx.data() + end, rx.size() - end), kUse);
    });
    end += n;
    co_return ec;
  }

  asio::awaitable<bool> write_frame(Opcode opcode, std::string_view payload) {
    std::string frame = encode_frame(opcode, payload);
    while (writing) {
      auto [ec] = co_await write_done.async_wait(kUse);
      if (ec) co_return false;
    }
    writing = true;
    auto [ec, n] = co_await visit([&](auto& s) { return asio::async_write(s, asio::buffer(frame), kUse); });
    writing = false;
    write_done.notify();
    co_return !ec;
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

  auto impl = std::make_unique<Impl>(ex);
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
    impl->stream = std::make_unique<TlsStream>(ex, *impl->tls_ctx);
  } else {
    impl->stream = std::make_unique<tcp::socket>(ex);
  }

  auto [cec, ep] = co_await asio::async_connect(impl->socket(), endpoints, kUse);
  if (cec) {
    out.error = fmt::format("IO error: {}", cec.message());
    co_return out;
  }

  if (auto* p = std::get_if<std::unique_ptr<TlsStream>>(&impl->stream)) {
    auto& stream = **p;
    if (!is_ip_address(target.host)) SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str());
    stream.set_verify_callback(ssl::host_name_verification(target.host));
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kUse);
    if (hec) {
      out.error = fmt::format("TLS error: {}", hec.message());
      co_return out;
    }
  }

  // The client handshake: an HTTP/1.1 upgrade request, answered by 101 and the key's accept value.
  const std::string key = make_key();
  http::request<http::empty_body> req{http::verb::get, target.path, 11};
  req.set(http::field::host, target.host_header);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  auto [wec, wn] = co_await impl->visit([&](auto& s) { return http::async_write(s, req, kUse); });
  if (wec) {
    out.error = wec.message();
    co_return out;
  }
  // Bytes after the response (the server may send its first frames at once) stay in `buffer`.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kMaxHandshakeBytes);
  parser.body_limit(kMaxHandshakeBytes);
  auto [rec2, rn] = co_await impl->visit([&](auto& s) { return http::async_read(s, buffer, parser, kUse); });
  if (rec2) {
    out.error = rec2.message();
    co_return out;
  }
  const auto& res = parser.get();
  if (res.result_int() != 101) {
    out.error = fmt::format("HTTP error: {} {}", res.result_int(), std::string(res.reason()));
    co_return out;
  }
  if (!beast::iequals(res[http::field::upgrade], "websocket") ||
      !http::token_list(res[http::field::connection]).exists("upgrade")) {
    out.error = "WebSocket handshake failed: the response is not a WebSocket upgrade";
    co_return out;
  }
  if (res[http::field::sec_websocket_accept] != expected_accept(key)) {
    out.error = "WebSocket handshake failed: wrong Sec-WebSocket-Accept";
    co_return out;
  }
  out.status = fmt::format("{} {}", res.result_int(), std::string(res.reason()));

  const auto early = buffer.cdata();
  if (early.size() > 0) {
    impl->make_room(early.size());
    std::memcpy(impl->rx.data() + impl->end, early.data(), early.size());
    impl->end += early.size();
  }
  if (tune_socket) out.keepalive = tune(impl->socket());

  out.conn = std::make_shared<WsConnection>(std::move(impl));
  co_return out;
}

void WsConnection::on_control(std::function<void(Control, std::string_view)> cb) {
  impl_->control = std::move(cb);
}

void WsMessageDecoder::start(WsConnection::Incoming& item) {
  item.data.clear();  // the text's room is kept for the next message
  in_message_ = false;
  text_ = false;
  checked_ = 0;
}

WsMessageDecoder::Step WsMessageDecoder::next(std::string_view input, WsConnection::Incoming& item) {
  using Kind = WsConnection::Incoming::Kind;
  Step step;
  auto fail = [&](const char* text) {
    item.kind = Kind::Error;
    item.data = text;
    step.kind = Step::Kind::Done;
    return step;
  };
  if (input.size() < 2) return step;
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  const std::size_t avail = input.size();
  const bool fin = (p[0] & 0x80) != 0;
  const auto opcode = static_cast<Opcode>(p[0] & 0x0F);
  if ((p[0] & 0x70) != 0) return fail("bad reserved bits");
  if ((p[1] & 0x80) != 0) return fail("bad masked frame");
  std::size_t header = 2;
  std::uint64_t size = p[1] & 0x7F;
  if (size == 126) {
    header = 4;
    if (avail < header) return step;
    size = (std::uint64_t{p[2]} << 8) | p[3];
    if (size < 126) return fail("bad size");
  } else if (size == 127) {
    header = 10;
    if (avail < header) return step;
    size = 0;
    for (int i = 2; i < 10; ++i) size = (size << 8) | p[i];
    if (size <= 0xFFFF) return fail("bad size");
  }
  const bool control = (opcode & 0x08) != 0;
  if (control) {
    if (!fin) return fail("bad control fragment");
    if (size > 125) return fail("bad control size");
    if (opcode != kClose && opcode != kPing && opcode != kPong) return fail("bad opcode");
  } else if (opcode != kContinuation && opcode != kText && opcode != kBinary) {
    return fail("bad opcode");
  } else if (opcode == kContinuation ? !in_message_ : in_message_) {
    return fail(in_message_ ? "bad data frame" : "bad continuation");
  }
  if (size > kMaxMessageBytes || (!control && item.data.size() + size > kMaxMessageBytes))
    return fail("message too big");
  if (avail < header + size) {
    step.need = header + static_cast<std::size_t>(size);
    return step;
  }
  const std::string_view payload = input.substr(header, static_cast<std::size_t>(size));
  step.consumed = header + static_cast<std::size_t>(size);
  step.payload = payload;

  if (control) {
    if (opcode == kPing) {
      step.kind = Step::Kind::Ping;
    } else if (opcode == kPong) {
      step.kind = Step::Kind::Pong;
    } else {
      if (payload.size() == 1) return fail("bad close size");
      if (payload.size() >= 2 && !valid_close_code((static_cast<unsigned char>(payload[0]) << 8) |
                                                   static_cast<unsigned char>(payload[1])))
        return fail("bad close code");
      if (payload.size() > 2 && !valid_utf8(payload.substr(2))) return fail("bad close payload");
      item.kind = Kind::Closed;
      item.data = close_text(payload);
      step.kind = Step::Kind::Done;
    }
    return step;
  }
  if (opcode != kContinuation) {
    in_message_ = true;
    text_ = opcode == kText;
  }
  item.data.append(payload);
  if (!fin) {
    // Text fails at its first bad fragment, not at the end of the message.
    if (text_ && !utf8_prefix_valid(item.data, checked_)) return fail("bad frame payload");
    step.kind = Step::Kind::Fragment;
    return step;
  }
  if (text_ && !valid_utf8(std::string_view(item.data).substr(checked_))) return fail("bad frame payload");
  item.kind = text_ ? Kind::Text : Kind::Binary;
  step.kind = Step::Kind::Done;
  return step;
}

asio::awaitable<void> WsConnection::read(Incoming& item) {
  Impl& c = *impl_;
  WsMessageDecoder decoder;
  decoder.start(item);
  for (;;) {
    // Take every whole frame already buffered; read the socket only when none is left.
    const auto step = decoder.next(std::string_view(c.rx.data() + c.begin, c.end - c.begin), item);
    c.begin += step.consumed;
    switch (step.kind) {
      case WsMessageDecoder::Step::Kind::Done:
        if (item.kind == Incoming::Kind::Closed && c.control) c.control(Control::Close, step.payload);
        co_return;
      case WsMessageDecoder::Step::Kind::Ping: {
        std::string copy(step.payload);
        if (c.control) c.control(Control::Ping, copy);
        co_await c.write_frame(kPong, copy);  // a failed write shows up as a read error later
        continue;
      }
      case WsMessageDecoder::Step::Kind::Pong:
        if (c.control) c.control(Control::Pong, step.payload);
        continue;
      case WsMessageDecoder::Step::Kind::Fragment:
        continue;
      case WsMessageDecoder::Step::Kind::NeedMore:
        break;
    }
    const auto ec = co_await c.fill(step.need);
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      item.kind = Incoming::Kind::Ended;
      item.data.clear();
      co_return;
    }
    if (ec) {
      item.kind = Incoming::Kind::Error;
      item.data = ec.message();
      co_return;
    }
  }
}

asio::awaitable<bool> WsConnection::write_text(std::string text) {
  co_return co_await impl_->write_frame(kText, text);
}

asio::awaitable<void> WsConnection::close() {
  // Bounded: a peer that does not read cannot hold the shutdown up.
  asio::steady_timer timer(impl_->executor, kCloseTimeout);
  timer.async_wait([this](boost::system::error_code ec) {
    if (!ec) abort();
  });
  co_await impl_->write_frame(kClose, {});
  timer.cancel();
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
