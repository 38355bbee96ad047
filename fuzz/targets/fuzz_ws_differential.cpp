// The WebSocket frame reader against Boost.Beast's own WebSocket client reading the same bytes (after a real
// handshake over Beast's test stream): both must deliver the same messages (bytes, text or binary) and end
// the same way: the same close (code and reason), or both fail or end without a close.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

#include <simdjson.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "common.hpp"
#include "ws_outcome.hpp"

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

std::string accept_for(std::string_view key) {
  std::string joined(key);
  joined += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  std::array<unsigned char, 64> out{};
  const int n = EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

WsOutcome read_with_beast(std::string_view input) {
  boost::asio::io_context ioc;
  beast::test::stream server(ioc);
  websocket::stream<beast::test::stream> ws(ioc);
  ws.next_layer().connect(server);
  ws.read_message_max(quorvane::core::WsMessageDecoder::kMaxMessageBytes);

  bool opened = false;
  ws.async_handshake("localhost", "/", [&](beast::error_code ec) { opened = !ec; });
  ioc.poll();  // the request is now in the server's input
  const std::string_view request = server.str();
  const std::string_view field = "Sec-WebSocket-Key: ";
  const auto at = request.find(field);
  if (at == std::string_view::npos) std::abort();
  const auto key_end = request.find("\r\n", at);
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: ";
  answer += accept_for(request.substr(at + field.size(), key_end - at - field.size()));
  answer += "\r\n\r\n";
  answer.append(input);
  server.write_some(boost::asio::buffer(answer));
  ws.next_layer().close_remote();  // the input ends after these bytes
  ioc.restart();
  ioc.poll();
  if (!opened) std::abort();

  WsOutcome out;
  for (;;) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec == websocket::error::closed) {
      out.end = WsOutcome::End::Closed;
      out.code = ws.reason().code;
      out.reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
      return out;
    }
    if (ec) {
      out.end = WsOutcome::End::Failed;
      return out;
    }
    out.messages.push_back({ws.got_text(), beast::buffers_to_string(buffer.data())});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = as_text(data, size);
  const WsOutcome ours = decode_ws(input, 0);
  WsOutcome theirs = read_with_beast(input);
  // Beast checks the end of a text message only when its last frame has a payload: a text ended by an
  // empty final frame comes out even when it stops inside a UTF-8 sequence. Our reader fails there.
  for (std::size_t i = 0; i < theirs.messages.size(); ++i) {
    const auto& m = theirs.messages[i];
    if (m.text && !simdjson::validate_utf8(m.data.data(), m.data.size())) {
      theirs.messages.resize(i);
      theirs.end = WsOutcome::End::Failed;
      break;
    }
  }
  if (ours.messages != theirs.messages) std::abort();
  // A stream that ends without a close frame is a failure to Beast (end of file).
  const bool ours_closed = ours.end == WsOutcome::End::Closed;
  if (ours_closed != (theirs.end == WsOutcome::End::Closed)) std::abort();
  if (ours_closed && (ours.code != theirs.code || ours.reason != theirs.reason)) std::abort();
  return 0;
}
