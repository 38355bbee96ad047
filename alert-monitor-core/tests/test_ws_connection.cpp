// The client WebSocket connection against a scripted peer on loopback: the peer answers the handshake and
// writes hand-made frames (in the same write as its 101 answer, so the first frames arrive with it), then
// records the client's frames until the client goes away.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "ws_connection.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using quorvane::core::WsConnection;
using Kind = WsConnection::Incoming::Kind;

namespace {

// A server frame (never masked).
std::string frame(std::uint8_t first, std::string_view payload) {
  // The first byte is taken as given, final bit and opcode together, so callers can build invalid
  // frames too: 0x81 is a whole text, 0x01 opens a fragmented one and 0x80 ends it.
  std::string out(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  // Lengths below 126 fit in the second byte. Otherwise that byte is a marker and the length
  // follows, high byte first: 300 becomes 126, 0x01, 0x2C, and 70,000 becomes 127 and eight bytes
  // ending in 0x01, 0x11, 0x70.
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  return out + std::string(payload);
}

// The handshake proof of the WebSocket standard: SHA-1 over the client's key joined to a fixed
// GUID, then base64. The 20-byte digest gives 28 characters. EVP_EncodeBlock also writes a
// terminating zero, which its return value leaves out, so the string is built from that count.
std::string accept_for(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  std::array<unsigned char, 64> out{};
  const int n = EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

struct ClientFrame {
  int opcode;
  bool masked;
  std::string payload;  // unmasked
};

// Splits what the client wrote into frames (client frames carry a 4-byte mask key).
std::vector<ClientFrame> parse_client_frames(std::string_view bytes) {
  std::vector<ClientFrame> out;
  // A frame whose payload is incomplete ends the loop and is left out of the result.
  while (bytes.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    std::size_t header = 2;
    std::size_t n = b1 & 0x7F;
    if (n == 126) {
      // The casts keep a byte of 0x80 or more from being sign-extended before the two are joined.
      n = (static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]);
      header = 4;
    }
    const bool masked = (b1 & 0x80) != 0;
    // The mask key follows the length, so its position is noted before the header grows by 4. In a
    // short frame the key is at 2 and the payload at 6.
    const std::size_t key_at = header;
    if (masked) header += 4;
    if (bytes.size() < header + n) break;
    std::string payload(bytes.substr(header, n));
    if (masked) {
      for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(payload[i] ^ bytes[key_at + i % 4]);
    }
    out.push_back({b0 & 0x0F, masked, payload});
    bytes.remove_prefix(header + n);
  }
  return out;
}

// One connection's worth of scripted peer. `answer` is written instead of a proper 101 when given.
class ScriptedPeer {
 public:
  // Port 0 lets the system pick a free port, which url() reads back. The acceptor is listening
  // before the constructor returns, so a client may connect before the thread reaches accept().
  ScriptedPeer(std::vector<std::string> writes, std::optional<std::string> answer = std::nullopt)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The thread uses the members through `this`. It is started in the constructor body, when all
    // of them exist, and joined in the destructor before they go.
    thread_ = std::thread([this, writes = std::move(writes), answer = std::move(answer)] {
      tcp::socket sock(io_);
      acceptor_.accept(sock);
      std::string request;
      boost::system::error_code ec;
      asio::read_until(sock, asio::dynamic_buffer(request), "\r\n\r\n", ec);
      std::string key;
      const auto at = request.find("Sec-WebSocket-Key: ");
      // 19 is the length of the header name with its colon and space; the key runs from there to
      // the end of the line.
      if (at != std::string::npos) key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
      std::string head = answer.value_or(
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " + accept_for(key) + "\r\n\r\n");
      // The first frame goes out with the handshake answer; the rest follow one write each.
      for (std::size_t i = 0; i < writes.size(); ++i) {
        std::string chunk = i == 0 ? head + writes[0] : writes[i];
        asio::write(sock, asio::buffer(chunk), ec);
        // The pause makes it likely that the client gets the writes in separate reads. TCP itself
        // keeps no such boundaries.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (writes.empty()) asio::write(sock, asio::buffer(head), ec);
      // Only the sending side is closed. The client sees the stream end after the last frame,
      // while its own frames can still arrive here.
      sock.shutdown(tcp::socket::shutdown_send, ec);
      std::string got;
      asio::read(sock, asio::dynamic_buffer(got), ec);  // until the client closes
      received_.set_value(std::move(got));
    });
  }
  // The thread ends only after a client has connected and gone away, so each peer needs one client
  // run or this join blocks.
  ~ScriptedPeer() { thread_.join(); }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/s"; }
  // Blocks until the peer has read everything. It can be called once per peer, as a promise hands
  // out its future only once.
  std::string client_bytes() { return received_.get_future().get(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::promise<std::string> received_;
  std::thread thread_;
};

struct Item {
  Kind kind;
  std::string data;
  // Lets a test compare the whole list of items in one EXPECT_EQ.
  bool operator==(const Item&) const = default;
};

// Used by the test library to print a mismatch; long payloads are cut to 40 bytes so that a
// 70,000-byte one does not flood the output.
std::ostream& operator<<(std::ostream& os, const Item& i) {
  return os << static_cast<int>(i.kind) << ":" << (i.data.size() > 40 ? i.data.substr(0, 40) + "..." : i.data);
}

struct Session {
  std::string open_error;
  std::vector<Item> items;
  std::vector<std::string> pings;
};

// Opens a connection, reads until a terminal item, optionally sends a text message and a Close frame.
Session run_client(const std::string& url, bool send_and_close = false) {
  // The coroutine borrows this function's arguments by reference, which holds because io.run()
  // finishes it before the function returns.
  asio::io_context io;
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<Session> {
        Session s;
        auto opened = co_await WsConnection::open(url, {}, true);
        if (!opened.conn) {
          s.open_error = opened.error;
          co_return s;
        }
        // Set before the first read, so that a ping arriving together with the handshake answer is
        // recorded as well.
        opened.conn->on_control([&s](WsConnection::Control c, std::string_view payload) {
          if (c == WsConnection::Control::Ping) s.pings.emplace_back(payload);
        });
        if (send_and_close) {
          co_await opened.conn->write_text("{\"type\":\"Pong\"}");
          co_await opened.conn->close();
        }
        WsConnection::Incoming in;
        // The limit of 100 items ends the test even if no terminal item ever comes.
        for (int i = 0; i < 100; ++i) {
          co_await opened.conn->read(in);
          s.items.push_back({in.kind, in.data});
          if (in.kind != Kind::Text && in.kind != Kind::Binary) break;
        }
        // The peer's last read waits for this side to close, and client_bytes() and the peer's
        // destructor wait for that read.
        opened.conn->abort();
        co_return s;
      },
      asio::use_future);
  io.run();
  // The coroutine has finished by now, so this does not block; an exception thrown inside it is
  // rethrown here.
  return fut.get();
}

TEST(WsConnection, FramesAreReadWholeAcrossWritesAndSizes) {
  const std::string mid(300, 'm');       // 16-bit length
  const std::string big(70'000, 'b');    // 64-bit length, larger than one read of the socket
  std::string utf8 = "caf\xC3\xA9";
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<Item> expected;
    std::vector<std::string> pings;
  };
  // Close bodies start with a two-byte code, high byte first: 0x0F 0xA1 is 4001 and 0x03 0xE8 is
  // 1000. The reason after 4001 is a separate literal, because the "b" of "bye" would otherwise be
  // read as part of the hex escape. The masked frame gives its length of 7 explicitly, since its
  // zero mask key would end a plain C string. Frames joined with + go out in one write, so the
  // later one is already there when the earlier one is judged.
  const std::vector<Case> cases = {
      {"fragments with a ping between",
       {frame(0x01, "Hel"), frame(0x89, "p1"), frame(0x80, "lo"), frame(0x81, utf8)},
       {{Kind::Text, "Hello"}, {Kind::Text, utf8}, {Kind::Ended, ""}},
       {"p1"}},
      {"16- and 64-bit lengths, binary, one frame split over writes",
       {frame(0x81, mid), frame(0x82, "\x01\x02"), frame(0x81, big).substr(0, 40'000), frame(0x81, big).substr(40'000)},
       {{Kind::Text, mid}, {Kind::Binary, "\x01\x02"}, {Kind::Text, big}, {Kind::Ended, ""}},
       {}},
      {"close with code and reason", {frame(0x81, "a") + frame(0x88, "\x0f\xa1" "bye")},
       {{Kind::Text, "a"}, {Kind::Closed, "4001 bye"}}, {}},
      {"close without a body", {frame(0x88, "")}, {{Kind::Closed, "none"}}, {}},
      {"masked server frame", {std::string("\x81\x81\x00\x00\x00\x00x", 7)}, {{Kind::Error, "bad masked frame"}}, {}},
      {"invalid UTF-8 in a text message", {frame(0x81, "\xC3\x28")}, {{Kind::Error, "bad frame payload"}}, {}},
      {"continuation without a start", {frame(0x80, "x")}, {{Kind::Error, "bad continuation"}}, {}},
      {"new message inside a fragmented one", {frame(0x01, "x"), frame(0x81, "y")}, {{Kind::Error, "bad data frame"}}, {}},
      {"fragmented ping", {frame(0x09, "x")}, {{Kind::Error, "bad control fragment"}}, {}},
      {"reserved bits", {frame(0xC1, "x")}, {{Kind::Error, "bad reserved bits"}}, {}},
      {"unknown opcode", {frame(0x83, "x")}, {{Kind::Error, "bad opcode"}}, {}},
      {"stream ends inside a frame", {frame(0x81, "complete"), frame(0x81, mid).substr(0, 100)},
       {{Kind::Text, "complete"}, {Kind::Ended, ""}}, {}},
      {"UTF-8 sequence cut between fragments", {frame(0x01, "\xE2\x82"), frame(0x80, "\xAC")},
       {{Kind::Text, "\xE2\x82\xAC"}, {Kind::Ended, ""}}, {}},
      {"bad UTF-8 fails at its fragment, before a close", {frame(0x01, "ok\xC3\x28") + frame(0x88, "\x03\xe8")},
       {{Kind::Error, "bad frame payload"}}, {}},
      {"text cut inside a sequence by an empty last frame", {frame(0x01, "\xE2\x82") + frame(0x80, "")},
       {{Kind::Error, "bad frame payload"}}, {}},
      {"close code 1005 is never sent", {frame(0x88, "\x03\xed")}, {{Kind::Error, "bad close code"}}, {}},
      {"close code 1014 is reserved", {frame(0x88, "\x03\xf6" "x")}, {{Kind::Error, "bad close code"}}, {}},
      {"close code 999 is not used", {frame(0x88, "\x03\xe7")}, {{Kind::Error, "bad close code"}}, {}},
      {"close code 3000 is a library's", {frame(0x88, "\x0b\xb8")}, {{Kind::Closed, "3000"}}, {}},
      {"close reason not UTF-8", {frame(0x88, "\x03\xe8\xff")}, {{Kind::Error, "bad close payload"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own peer and port, so nothing carries over from a failed connection.
    ScriptedPeer peer(c.writes);
    Session s = run_client(peer.url());
    EXPECT_EQ(s.open_error, "");
    EXPECT_EQ(s.items, c.expected);
    EXPECT_EQ(s.pings, c.pings);
    // Every ping was answered with a masked pong carrying its payload; nothing else was sent.
    std::vector<std::string> pongs;
    // The opcode check also covers the failing and closing cases: there the client must send no
    // Close frame of its own.
    for (const auto& f : parse_client_frames(peer.client_bytes())) {
      EXPECT_TRUE(f.masked);
      EXPECT_EQ(f.opcode, 0xA);
      pongs.push_back(f.payload);
    }
    EXPECT_EQ(pongs, c.pings);
  }
}

TEST(WsConnection, TextAndCloseGoOutMasked) {
  ScriptedPeer peer({frame(0x81, "hi")});
  Session s = run_client(peer.url(), true);
  const auto frames = parse_client_frames(peer.client_bytes());
  // The checks below index both frames, so a wrong count has to stop the test here.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].masked && frames[1].masked);
  EXPECT_EQ(frames[0].opcode, 0x1);
  EXPECT_EQ(frames[0].payload, "{\"type\":\"Pong\"}");
  // The Close must come after the text, in the order the client wrote them.
  EXPECT_EQ(frames[1].opcode, 0x8);
  EXPECT_EQ(frames[1].payload, "");  // no code, no reason
}

TEST(WsConnection, HandshakeFailuresAreReported) {
  struct Case {
    std::string answer;
    std::string error;
  };
  // One case for each stage of the check: a status other than 101, an upgrade whose accept value
  // does not match the key sent, and a 101 without the Upgrade header.
  const std::vector<Case> cases = {
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", "HTTP error: 401 Unauthorized"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
       "WebSocket handshake failed: wrong Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n",
       "WebSocket handshake failed: the response is not a WebSocket upgrade"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // With no frames to write, the peer sends the given answer alone and then ends its side.
    ScriptedPeer peer({}, c.answer);
    Session s = run_client(peer.url());
    EXPECT_EQ(s.open_error, c.error);
    EXPECT_TRUE(s.items.empty());
    // The bytes are not looked at. The call waits until the client has closed its socket, which
    // must happen after a refused handshake too.
    peer.client_bytes();
  }
}

}  // namespace
