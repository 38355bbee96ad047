/*
 * Accepts TCP connections, plain or TLS on the same port, and serves HTTP requests and WebSocket
 * streams from one shared Hub. Server::start spawns serve_connection for each socket, which
 * settles the transport and runs serve_http; an upgrade request leaves that loop for upgrade,
 * which checks path, faults and key before creating a WsSession. In a session a reader coroutine
 * collects what the client sends while a writer coroutine alone sends messages, driven by queued
 * actions, bursts, scripted faults and a message rate. The Hub holds the options, faults, rates
 * and statistics, is used here without locks, and must outlive the server and its connections.
 */
#include "server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url.hpp>
#include <deque>

#include "api.hpp"
#include "records_json.hpp"
#include "server_log.hpp"

namespace quorvane::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using tcp = asio::ip::tcp;
// Makes an awaited operation return its error code in a tuple instead of throwing, so the code
// below can treat a lost connection as an ordinary result.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using SteadyClock = std::chrono::steady_clock;

// How much of a burst goes into one socket write.
constexpr std::size_t kBurstBatchBytes = 64 * 1024;

// Appends the header of one unmasked frame (server to client) announcing `n` payload bytes; `first` is the
// FIN bit and the opcode.
void append_frame_header(std::string& out, std::uint64_t n, unsigned char first = 0x81) {
  // The payload length takes one of three forms: below 126 it fits in the second byte, up to 65535
  // it follows the marker 126 in two bytes, and beyond that it follows 127 in eight. For 300 bytes
  // the header is 0x81, 126, 0x01, 0x2C.
  out.push_back(static_cast<char>(first));
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    // Sends the length in network byte order, highest byte first.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
}

// Appends one unfragmented text frame holding `text`.
void append_text_frame(std::string& out, std::string_view text) {
  append_frame_header(out, text.size());
  out.append(text);
}

// One text message in `count` frames (the later ones continuation frames, empty when the text is shorter).
std::string fragmented_frames(std::string_view text, std::uint64_t count) {
  std::string out;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Cutting at proportional positions covers the text without gaps or overlap. Ten bytes in
    // three frames split at 3 and 6, giving sizes 3, 3 and 4.
    const std::size_t from = text.size() * i / count;
    const std::size_t to = text.size() * (i + 1) / count;
    // Only the last frame carries the FIN bit and only the first the text opcode, so three frames
    // start with 0x01, 0x00 and 0x80. A single frame gets 0x81, an ordinary message.
    const unsigned char fin = i + 1 == count ? 0x80 : 0x00;
    const unsigned char opcode = i == 0 ? 0x1 : 0x0;
    append_frame_header(out, to - from, fin | opcode);
    out.append(text.substr(from, to - from));
  }
  return out;
}

// Completion handler for the spawned coroutines. It is also called when a coroutine ends normally,
// with a null pointer, which must be filtered out because rethrowing null is not allowed.
void log_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log().warn("connection ended by an exception: {}", ex.what());
  }
}

// Paths must match exactly; anything else yields nothing, which upgrade answers with 404.
std::optional<StreamKind> stream_for_path(std::string_view path) {
  if (path == "/api/ws/alerts") return StreamKind::alerts;
  if (path == "/api/ws/news") return StreamKind::news;
  if (path == "/api/ws/patterns") return StreamKind::patterns;
  return std::nullopt;
}

// Faults the writer repeats at an interval of their `ms`. A name in neither this set nor the next
// is ignored by the writer, as with slow, redirect and refuse, which act before a session exists.
bool periodic(FaultName n) {
  switch (n) {
    case FaultName::ping:
    case FaultName::status_flip:
    case FaultName::malformed:
    case FaultName::bad_record:
    case FaultName::binary:
    case FaultName::ws_ping:
    case FaultName::bad_utf8:
    case FaultName::wrong_type:
      return true;
    default:
      return false;
  }
}
bool once_per_connection(FaultName n) {
  return n == FaultName::close || n == FaultName::drop || n == FaultName::oversized ||
         n == FaultName::huge_header || n == FaultName::fragments || n == FaultName::cut_frame ||
         n == FaultName::flood;
}

// Builds a well-formed Ping object of exactly `bytes` bytes. The fixed parts take 28, so 100 gives
// 72 padding characters, and a request of 28 or less gives the bare 28-byte object.
std::string oversized_text(std::size_t bytes) {
  std::string head = R"({"type":"Ping","padding":")";
  std::string tail = "\"}";
  std::string out = head;
  if (bytes > head.size() + tail.size()) out.append(bytes - head.size() - tail.size(), 'x');
  out += tail;
  return out;
}

// Ends the TCP connection at once, with no WebSocket close frame or TLS shutdown. Errors are
// discarded, so the reader and the writer may both call it on the same stream.
template <class Stream>
void close_socket(Stream& s) {
  beast::error_code ec;
  beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(s).socket().close(ec);
}

// --- WebSocket stream connection ----------------------------------------------------------------------

template <class Stream>
class WsSession final : public StreamConnection, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  // The members initialize in declaration order, and timer_ needs the executor of an already
  // constructed ws_. Mixing the object's address into the seed gives connections open at the same
  // time different pacing.
  WsSession(Stream&& stream, Hub& hub, StreamKind kind)
      : ws_(std::move(stream)),
        hub_(hub),
        kind_(kind),
        timer_(ws_.get_executor()),
        source_(make_source(kind, hub.market())),
        rng_(hub.options().seed ^ reinterpret_cast<std::uintptr_t>(this)) {}

  ~WsSession() override = default;

  // Completes the handshake, registers with the hub, spawns the reader and then becomes the
  // writer. Each coroutine holds its own shared pointer, so the session lives until the last of
  // them ends.
  awaitable<void> run(http::request<http::string_body> req) {
    auto self = this->shared_from_this();
    // Limits the handshake to 30 seconds, but sets no idle limit and no automatic pings, so a
    // quiet client stays connected and the pings sent are those asked for by a fault or an action.
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    ws_.read_message_max(1 << 20);
    // Keeps each message sent through Beast in a single frame; split messages come only from the
    // fragments fault.
    ws_.auto_fragment(false);
    // Beast calls this from within a read, so control frames are counted only while the reader has
    // one pending. Capturing `this` is enough because the reader keeps the session alive.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      StreamStats& st = hub_.stats(kind_);
      switch (kind) {
        case websocket::frame_type::ping:
          ++st.ws_pings_received;
          break;
        case websocket::frame_type::pong:
          if (st.ws_pongs.size() < 1000) st.ws_pongs.emplace_back(payload);
          break;
        case websocket::frame_type::close:
          st.close_frames.emplace_back(ws_.reason().code, std::string(ws_.reason().reason.data(), ws_.reason().reason.size()));
          break;
      }
    });
    // The request was already read by serve_http, so it is passed in; without it Beast would wait
    // for another one from the socket.
    auto [ec] = co_await ws_.async_accept(req, use_tuple);
    if (ec) {
      log().info("{} stream: handshake failed: {}", stream_name(kind_), ec.message());
      co_return;
    }
    StreamStats& st = hub_.stats(kind_);
    ++st.connections_opened;
    ++st.connections_open;
    // Set together with the counters, after the handshake succeeded, so that finish takes back
    // only a connection that was counted.
    open_ = true;
    log().info("{} stream: client connected", stream_name(kind_));
    hub_.attach(kind_, self);
    auto ex = ws_.get_executor();
    asio::co_spawn(ex, reader(), log_exception);
    co_await writer();
  }

  // Queues the action before waking the writer. If the writer is busy sending, the cancel has
  // nothing to wake, but the writer checks the queue again before it sleeps. No lock protects the
  // queue, so calls must not run concurrently with the session's coroutines.
  void post(SessionAction action) override {
    actions_.push_back(std::move(action));
    timer_.cancel();
  }
  // Cuts the writer's sleep short so that it reads the faults and the rate from the hub again.
  void wake() override { timer_.cancel(); }

 private:
  // May be reached several times, as the reader and a failed send both report the end. The first
  // call wins: it fixes the logged reason and lowers the open count once. Cancelling the timer
  // lets a sleeping writer notice done_ and leave.
  void finish(const char* why) {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    if (open_) {
      --hub_.stats(kind_).connections_open;
      log().info("{} stream: connection ended ({})", stream_name(kind_), why);
    }
  }

  awaitable<void> reader() {
    auto self = this->shared_from_this();
    beast::flat_buffer buffer;
    std::string why = "client closed";
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
      if (ec) {
        // A completed close handshake is reported as error::closed and keeps the default reason;
        // any other error supplies its own text.
        if (ec != websocket::error::closed) why = ec.message();
        break;
      }
      StreamStats& st = hub_.stats(kind_);
      if (ws_.got_text()) {
        std::string text = beast::buffers_to_string(buffer.data());
        if (text == R"({"type":"Pong"})") {
          ++st.text_pongs;
        } else if (st.other_texts.size() < 100) {
          // Keeps at most 100 unexpected texts, so a talkative client cannot grow the statistics
          // without limit.
          st.other_texts.push_back(std::move(text));
        }
      } else {
        ++st.binary_frames_received;
      }
      // async_read appends to the buffer, so without this the next message would be joined to the
      // one just handled.
      buffer.consume(buffer.size());
    }
    finish(why.c_str());
    close_socket(ws_);
  }

  // Writes one frame; false when the connection is gone.
  awaitable<bool> send(const std::string& text, bool binary = false) {
    if (done_) co_return false;
    // The mode stays set on the stream, so it is chosen for every message; otherwise a text after
    // a binary action would go out as binary.
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), use_tuple);
    if (ec) {
      finish(ec.message().c_str());
      close_socket(ws_);
      co_return false;
    }
    // Counted after the write has succeeded, so a failed message does not appear in the
    // statistics.
    ++hub_.stats(kind_).messages_sent;
    co_return true;
  }

  // Writes frames made by append_text_frame straight to the transport; false when the connection is gone.
  awaitable<bool> send_raw(const std::string& frames, std::uint64_t count) {
    // Bypasses Beast's framing but not TLS, since the next layer of a TLS session is the encrypted
    // stream. The bytes must not mix with a Beast write, which holds among messages because only
    // the writer coroutine sends them. `count` is passed in because message boundaries are not
    // visible here.
    if (done_) co_return false;
    auto [ec, n] = co_await asio::async_write(ws_.next_layer(), asio::buffer(frames), use_tuple);
    if (ec) {
      finish(ec.message().c_str());
      close_socket(ws_);
      co_return false;
    }
    hub_.stats(kind_).messages_sent += count;
    co_return true;
  }

  // Performs one control action; false when the writer should stop.
  awaitable<bool> perform(const SessionAction& a) {
    switch (a.kind) {
      case SessionAction::Kind::text:
        co_return co_await send(a.payload);
      case SessionAction::Kind::binary:
        co_return co_await send(a.payload, true);
      case SessionAction::Kind::ws_ping: {
        websocket::ping_data payload;
        // Control frames have little room, so a longer payload is cut to what Beast's ping type
        // can hold.
        payload.assign(a.payload.data(), std::min<std::size_t>(a.payload.size(), payload.max_size()));
        auto [ec] = co_await ws_.async_ping(payload, use_tuple);
        co_return !ec;
      }
      case SessionAction::Kind::close: {
        websocket::close_reason reason;
        reason.code = static_cast<std::uint16_t>(a.code);
        reason.reason.assign(a.payload.data(), std::min<std::size_t>(a.payload.size(), reason.reason.max_size()));
        co_await ws_.async_close(reason, use_tuple);
        co_return false;  // the reader sees the client's answer and ends the connection
      }
      case SessionAction::Kind::drop:
        // Recorded before the socket is closed, so that the log shows this reason and not the read
        // error the close causes in the reader.
        finish("dropped by the server");
        close_socket(ws_);
        co_return false;
      case SessionAction::Kind::emit:
        // Sends `count` messages as the source yields them, whatever their type, without pacing.
        // Other queued actions wait until this one is done.
        for (std::uint64_t i = 0; i < a.count; ++i) {
          std::string text = source_->next_message();
          if (!co_await send(text)) co_return false;
        }
        co_return true;
    }
    co_return true;
  }

  // Sends what a fault produces. (Every co_await operand here is a named object: temporaries inside a
  // co_await expression are destroyed twice by GCC 12.)
  awaitable<bool> fire(const Fault& f) {
    // Cases that only fill `text` leave the switch and share the send at the end; those needing
    // raw frames, an action or an early stop return on their own. False makes the writer stop.
    SessionAction action;
    std::string text;
    bool binary = false;
    switch (f.name) {
      case FaultName::ping:
        text = ping_message();
        break;
      case FaultName::status_flip:
        status_up_ = !status_up_;
        text = status_message(status_up_);
        break;
      case FaultName::malformed:
        text = malformed_message(kind_, malformed_count_++);
        break;
      case FaultName::bad_record:
        text = bad_record_message(kind_, hub_.market());
        break;
      case FaultName::binary:
        text.assign("\x00\x01\x02binary-frame\xff", 16);
        binary = true;
        break;
      case FaultName::oversized:
        text = oversized_text(f.bytes);
        break;
      case FaultName::bad_utf8:
        // Written around Beast, which might check what it sends.
        append_text_frame(text, bad_utf8_message(kind_, hub_.market()));
        co_return co_await send_raw(text, 1);
      case FaultName::wrong_type:
        text = wrong_type_message(kind_, hub_.market());
        break;
      case FaultName::huge_header:
        // 2^62 bytes announced, a few sent; nothing more can follow on this connection.
        append_frame_header(text, std::uint64_t{1} << 62);
        text += R"({"type":"Alert","data":{)";
        co_await send_raw(text, 1);
        co_return false;
      // The header announces the whole message but only half follows, 150 bytes of 301 for
      // example, and then the connection is dropped. The count of 0 keeps the incomplete message
      // out of messages_sent.
      case FaultName::cut_frame: {
        const std::string whole = next_alert_message();
        append_frame_header(text, whole.size());
        text.append(whole, 0, whole.size() / 2);
        if (co_await send_raw(text, 0)) {
          action = SessionAction{SessionAction::Kind::drop, {}};
          co_await perform(action);
        }
        co_return false;
      }
      case FaultName::fragments:
        text = fragmented_frames(next_alert_message(), f.count);
        co_return co_await send_raw(text, 1);
      case FaultName::flood:
        co_return co_await flood(f);
      case FaultName::ws_ping:
        action = SessionAction{SessionAction::Kind::ws_ping, f.text};
        co_return co_await perform(action);
      case FaultName::close:
        action = SessionAction{SessionAction::Kind::close, f.text, f.code};
        co_return co_await perform(action);
      case FaultName::drop:
        action = SessionAction{SessionAction::Kind::drop};
        co_return co_await perform(action);
      default:
        co_return true;
    }
    co_return co_await send(text, binary);
  }

  // The next "Alert" message of the source (a news context before it is sent first, as usual).
  std::string next_alert_message() {
    // On the alerts stream, messages other than alerts are drawn from the source and passed over
    // until an alert comes; on the other streams the first message is returned.
    for (;;) {
      std::string text = source_->next_message();
      if (kind_ != StreamKind::alerts || is_alert_message(text)) return text;
    }
  }

  // Messages at `f.count` a second for `f.ms`, written in batches of ready-made frames every 10 ms.
  awaitable<bool> flood(const Fault& f) {
    // Compares what should have been sent by now with what was sent, so a late pass makes up for
    // the delay. At 2000 a second for 500 ms, 20 messages are due after 10 ms and 1000 in total.
    // The writer is occupied throughout, so actions and other faults wait.
    BurstReplay replay(*source_, kBurstPool);
    const auto start = SteadyClock::now();
    const auto length = std::chrono::milliseconds(f.ms);
    std::uint64_t sent = 0;
    std::string batch;
    log().info("{} stream: flood of {} messages a second for {} ms", stream_name(kind_), f.count, f.ms);
    while (!done_) {
      // Capping the time at the flood's length stops `due` from growing further once the period is
      // over.
      const auto elapsed = std::min<SteadyClock::duration>(SteadyClock::now() - start, length);
      const auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(elapsed).count() * double(f.count));
      batch.clear();
      std::uint64_t frames = 0;
      // The size is tested before each frame, so a batch can pass 256 KiB by one frame. What does
      // not fit stays due for the next pass.
      while (sent + frames < due && batch.size() < 4 * kBurstBatchBytes) {
        append_text_frame(batch, replay.next());
        ++frames;
      }
      if (frames > 0 && !co_await send_raw(batch, frames)) co_return false;
      sent += frames;
      // Both conditions are needed: a slow client may still be owed messages when the time is up,
      // and the flood runs on until they are written.
      if (elapsed >= length && sent >= due) break;
      if (frames == 0) {
        asio::steady_timer pause(ws_.get_executor(), std::chrono::milliseconds(10));
        co_await pause.async_wait(use_tuple);
      }
    }
    log().info("{} stream: flood over, {} messages sent", stream_name(kind_), sent);
    co_return true;
  }

  // `rate` is messages a second and must be above zero, which the writer checks. A rate of 2 gives
  // 0.5 seconds; in demo mode a random factor spreads that between 0.15 and 0.85 seconds, with the
  // same average.
  SteadyClock::duration interval(double rate) {
    double secs = 1.0 / rate;
    if (hub_.options().demo) secs *= std::uniform_real_distribution<double>(0.3, 1.7)(rng_);
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(secs));
  }

  // Each pass serves one queued action if there is one, then the burst, then due faults and paced
  // messages, and finally sleeps until the earliest next due time. Actions and burst batches
  // restart the loop, so they hold back everything after them. The fault schedules are local and
  // start afresh with each connection.
  awaitable<void> writer() {
    auto self = this->shared_from_this();
    const auto opened = SteadyClock::now();
    std::array<std::optional<SteadyClock::time_point>, kFaultCount> next_due{};
    std::array<bool, kFaultCount> fired{};
    std::optional<SteadyClock::time_point> next_message;
    std::uint64_t burst = kind_ == StreamKind::alerts ? hub_.options().burst : 0;
    std::optional<BurstReplay> replay;
    std::string batch;

    while (!done_) {
      if (!actions_.empty()) {
        SessionAction a = std::move(actions_.front());
        actions_.pop_front();
        if (!co_await perform(a)) co_return;
        continue;
      }
      if (burst > 0) {
        // Created once and kept across batches, because a new replay for each batch would start
        // over.
        if (!replay) replay.emplace(*source_, kBurstPool);
        // A burst goes out in batches of ready-made frames, one socket write each (nothing else writes
        // while it lasts: the client sends no WebSocket pings, and actions wait for the next batch).
        batch.clear();
        std::uint64_t frames = 0;
        while (burst > 0 && batch.size() < kBurstBatchBytes) {
          const std::string& text = replay->next();
          if (is_alert_message(text)) --burst;  // the news context that fires with an alert comes on top
          append_text_frame(batch, text);
          ++frames;
        }
        if (!co_await send_raw(batch, frames)) co_return;
        if (burst == 0) replay.reset();
        continue;
      }
      auto now = SteadyClock::now();
      // Stays at the maximum when nothing is scheduled, and the writer then sleeps until post,
      // wake or finish cancels the timer.
      auto wake_at = SteadyClock::time_point::max();
      // A copy, because firing a fault suspends this coroutine and the hub's slots may change
      // meanwhile; `f` below refers into the copy.
      const FaultSlots faults = hub_.faults(kind_);
      for (std::size_t i = 0; i < kFaultCount && !done_; ++i) {
        if (!faults[i]) {
          // Forgetting the due time of a cleared fault makes it wait a full period when it is set
          // again. `fired` is left alone, so a once-only fault does not repeat on this connection.
          next_due[i].reset();
          continue;
        }
        const Fault& f = *faults[i];
        auto period = std::chrono::milliseconds(f.ms);
        if (periodic(f.name)) {
          if (!next_due[i]) next_due[i] = now + period;
          if (now >= *next_due[i]) {
            if (!co_await fire(f)) co_return;
            *next_due[i] += period;
            // The next time is counted from the planned one, which prevents drift: due at 5.0 s
            // with a 1 s period and fired at 5.1 s, it comes next at 6.0 s. If that has passed
            // too, say at 7.5 s, it moves to 8.5 s and the missed firings are skipped.
            if (*next_due[i] < now) next_due[i] = now + period;
          }
          wake_at = std::min(wake_at, *next_due[i]);
        } else if (once_per_connection(f.name) && !fired[i]) {
          if (f.name == FaultName::flood) period = {};  // its MS is how long it lasts
          if (now >= opened + period) {
            fired[i] = true;
            if (!co_await fire(f)) co_return;
          } else {
            wake_at = std::min(wake_at, opened + period);
          }
        }
      }
      double rate = hub_.rate(kind_);
      if (rate > 0) {
        // The first message comes one interval after pacing starts, not at once.
        if (!next_message) next_message = now + interval(rate);
        // Sends everything that has fallen due, but stops as soon as an action is queued so that
        // the action is not held up by a high rate.
        while (!done_ && actions_.empty() && SteadyClock::now() >= *next_message) {
          std::string text = source_->next_message();
        if (!co_await send(text)) co_return;
          *next_message += interval(rate);
          // Drops a backlog of more than a second. If a pass starts 5 seconds late at 10 messages
          // a second, one is sent and the schedule then jumps to the start of the pass, leaving
          // out about 49.
          if (*next_message < now - std::chrono::seconds(1)) next_message = now;
        }
        wake_at = std::min(wake_at, *next_message);
      } else {
        // Without this a stream switched back on would resume from an old due time and not from a
        // fresh interval.
        next_message.reset();
      }
      // An action posted while a send was in progress found no sleeping timer to cancel, so the
      // queue is looked at once more before sleeping.
      if (done_ || !actions_.empty()) continue;
      timer_.expires_at(wake_at);
      // Expiry and cancellation are treated alike: the loop starts over and works out again what
      // is due.
      co_await timer_.async_wait(use_tuple);
    }
  }

  websocket::stream<Stream> ws_;
  Hub& hub_;
  StreamKind kind_;
  asio::steady_timer timer_;
  // Owned by this connection, while the burst and flood replays only borrow it and must not
  // outlive it.
  std::unique_ptr<MessageSource> source_;
  std::mt19937_64 rng_;
  std::deque<SessionAction> actions_;
  bool open_ = false;
  bool done_ = false;
  // The first status_flip inverts this before sending, so the first report says connected: false.
  bool status_up_ = true;
  std::size_t malformed_count_ = 0;
};

// --- HTTP connection ----------------------------------------------------------------------------------

// The answer of the refuse fault: its status, and a body of the fault's size when it has one.
Answer refused_answer(const Fault& f, std::string body) {
  // `body` must be a JSON object with at least one member, as its closing brace is replaced by a
  // comma and a padding member. With the 19-byte {"error":"refused"} and a size of 100, 68
  // characters are added to reach exactly 100; sizes from 20 to 31 come out as 32.
  if (f.bytes > body.size()) {
    body.reserve(f.bytes);
    body.pop_back();  // the closing brace
    body += R"(,"padding":")";
    if (f.bytes > body.size() + 2) body.append(f.bytes - body.size() - 2, 'x');
    body += "\"}";
  }
  return Answer{static_cast<unsigned>(f.code), std::move(body)};
}

// The location is the fault's text followed directly by the request target, so path and query are
// carried over unchanged.
Answer redirect_answer(const Fault& f, std::string_view target) {
  Answer a{302, R"({"error":"moved"})"};
  a.location = f.text + std::string(target);
  return a;
}

// Returns whether the write succeeded. `keep_alive` only sets the header; closing the connection
// is left to the caller.
template <class Stream>
awaitable<bool> write_answer(Stream& stream, const http::request<http::string_body>& req, const Answer& a,
                             bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
  res.set(http::field::server, "quorvane-alert-server");
  res.set(http::field::content_type, a.content_type);
  if (!a.location.empty()) res.set(http::field::location, a.location);
  res.keep_alive(keep_alive);
  res.body() = a.body;
  // Has to follow the body assignment, since it derives the Content-Length from it.
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
  co_return !ec;
}

// Suspends only the calling coroutine; other connections go on being served.
awaitable<void> sleep_ms(std::int64_t ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(use_tuple);
}

// Takes over the stream and either answers with an error and closes it or hands it to a new
// session. The faults come before the key check, so a scripted refusal or redirect also meets
// clients without a valid key, and slow delays whichever outcome follows.
template <class Stream>
awaitable<void> upgrade(Stream stream, http::request<http::string_body> req, Hub& hub) {
  // The result refers to the text inside `req`, so `req` may be moved only after the last use of
  // `parsed`. A target that does not parse leaves `kind` empty and ends in the 404 below.
  auto parsed = boost::urls::parse_origin_form(req.target());
  std::optional<StreamKind> kind = parsed ? stream_for_path(parsed->path()) : std::nullopt;
  if (!kind) {
    Answer answer{404, R"({"error":"no stream at this path"})"};
    co_await write_answer(stream, req, answer, false);
    close_socket(stream);
    co_return;
  }
  const auto& opts = hub.options();
  StreamStats& st = hub.stats(*kind);
  if (opts.log_requests) {
    log().info("{} stream handshake: query={}", stream_name(*kind), std::string_view(parsed->encoded_query()));
  }
  const FaultSlots& faults = hub.faults(*kind);
  if (const auto& slow = faults[static_cast<std::size_t>(FaultName::slow)]) co_await sleep_ms(slow->ms);
  if (const auto& redirect = faults[static_cast<std::size_t>(FaultName::redirect)]) {
    ++st.refused;
    log().info("{} stream: handshake redirected to {}", stream_name(*kind), redirect->text);
    co_await write_answer(stream, req, redirect_answer(*redirect, req.target()), false);
    close_socket(stream);
    co_return;
  }
  if (const auto& refuse = faults[static_cast<std::size_t>(FaultName::refuse)]) {
    ++st.refused;
    log().info("{} stream: handshake refused with {}", stream_name(*kind), refuse->code);
    Answer answer = refused_answer(*refuse, R"({"error":"refused"})");
    co_await write_answer(stream, req, answer, false);
    close_socket(stream);
    co_return;
  }
  if (opts.api_key) {
    // The parameter values are compared after percent-decoding. With no key configured this block
    // is skipped and no key is asked for.
    auto it = parsed->params().find("api_key");
    bool ok = it != parsed->params().end() && key_matches(*opts.api_key, (*it).value);
    if (!ok) {
      ++st.auth_failures;
      log().info("{} stream: handshake without a valid API key, answered 401", stream_name(*kind));
      Answer answer{401, R"({"error":"missing or invalid API key"})"};
      co_await write_answer(stream, req, answer, false);
      close_socket(stream);
      co_return;
    }
  }
  auto session = std::make_shared<WsSession<Stream>>(std::move(stream), hub, *kind);
  co_await session->run(std::move(req));
}

// Answers requests one after another until a read or write fails, the client does not want to keep
// the connection, or an upgrade takes the stream away. The buffer lives outside the loop because
// it may already hold the start of the next request.
template <class Stream>
awaitable<void> serve_http(Stream stream, beast::flat_buffer buffer, Hub& hub) {
  for (;;) {
    // A parser handles a single message, so each request gets a new one; bodies over 1 MiB make
    // the read fail.
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(120));
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) break;
    // The 120 seconds cover waiting for and reading a request. The limit is lifted so that a slow
    // answer is not cut off and an upgraded stream does not inherit it.
    beast::get_lowest_layer(stream).expires_never();
    http::request<http::string_body> req = parser.release();
    if (websocket::is_upgrade(req)) {
      co_await upgrade(std::move(stream), std::move(req), hub);
      co_return;
    }
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.body = req.body();
    // A header that is present but empty gives an empty key, which is different from no key at
    // all.
    if (auto it = req.find("X-API-Key"); it != req.end()) r.api_key = std::string(it->value());
    Answer a;
    bool is_api = r.target.rfind("/api/", 0) == 0;
    // Control requests are handled before the scripted faults and are not recorded, so they still
    // get through while every API request is being refused.
    if (r.target.rfind("/control/", 0) == 0) {
      a = handle_control(hub, r);
    } else if (is_api) {
      const FaultSlots& faults = hub.http_faults();
      // Slow combines with the other faults, while of redirect, refuse and not_json the first one
      // set in that order decides the answer.
      if (const auto& slow = faults[static_cast<std::size_t>(FaultName::slow)]) co_await sleep_ms(slow->ms);
      if (const auto& redirect = faults[static_cast<std::size_t>(FaultName::redirect)]) {
        a = redirect_answer(*redirect, r.target);
      } else if (const auto& refuse = faults[static_cast<std::size_t>(FaultName::refuse)]) {
        a = refused_answer(*refuse, R"({"error":"refused by a scripted fault"})");
      } else if (faults[static_cast<std::size_t>(FaultName::not_json)]) {
        a = Answer{200, "<html>this is not JSON</html>", "text/html"};
      } else {
        a = handle_api(hub, r);
        // Cuts the real answer in half, 50 bytes of 101 for example, while its status stays as it
        // was.
        if (faults[static_cast<std::size_t>(FaultName::bad_json)]) a.body.resize(a.body.size() / 2);
      }
      hub.record_http({r.method, r.target, r.api_key.has_value(), r.body, a.status});
    } else {
      a = Answer{404, R"({"error":"not found"})"};
    }
    if (hub.options().log_requests) log().info("{} {} -> {}", r.method, r.target, a.status);
    const bool keep_alive = req.keep_alive();
    // The answer is written in either case, as the keep-alive test is evaluated after it.
    if (!co_await write_answer(stream, req, a, keep_alive) || !keep_alive) break;
  }
  close_socket(stream);
}

// Settles whether the connection is plain or TLS and then runs serve_http with the matching stream
// type. Without a context it is taken as plain; with one, the first bytes decide. The context is
// held by value so that it lasts as long as the connection.
awaitable<void> serve_connection(tcp::socket socket, Hub& hub, std::shared_ptr<ssl::context> tls) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  if (!tls) {
    co_await serve_http(std::move(stream), std::move(buffer), hub);
    co_return;
  }
  // One limit for detection and handshake together, so a client that connects and says nothing is
  // let go after 30 seconds.
  stream.expires_after(std::chrono::seconds(30));
  // Detection reads from the socket into `buffer`, and those bytes cannot be read again, so the
  // buffer has to go along to whichever step comes next.
  auto [dec, is_tls] = co_await beast::async_detect_ssl(stream, buffer, use_tuple);
  if (dec) co_return;
  if (!is_tls) {
    stream.expires_never();
    co_await serve_http(std::move(stream), std::move(buffer), hub);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(stream), *tls);
  auto [hec, used] = co_await tls_stream.async_handshake(ssl::stream_base::server, buffer.data(), use_tuple);
  if (hec) {
    log().info("TLS handshake failed: {}", hec.message());
    co_return;
  }
  // Removes the handshake bytes; left in place, they would be parsed as the start of an HTTP
  // request.
  buffer.consume(used);
  beast::get_lowest_layer(tls_stream).expires_never();
  co_await serve_http(std::move(tls_stream), std::move(buffer), hub);
}

}  // namespace

Server::Server(asio::io_context& io, Hub& hub, std::shared_ptr<ssl::context> tls)
    : io_(io), hub_(hub), tls_(std::move(tls)), acceptor_(io) {}

// Uses the throwing forms, so a malformed address or a port already taken ends in an exception.
// `host` must be a numeric address, as no name lookup is done. The address reuse option only takes
// effect when set before bind.
void Server::listen(const std::string& host, std::uint16_t port) {
  tcp::endpoint ep(asio::ip::make_address(host), port);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

// Gives the port actually bound, which matters after listening on port 0. Throws when the acceptor
// is not open.
std::uint16_t Server::port() const { return acceptor_.local_endpoint().port(); }

// Spawns the accept loop and returns at once; connections are served once `io_` runs. The loop
// uses `this`, so the server must outlive it, and listen has to come first.
void Server::start() {
  asio::co_spawn(
      io_,
      [this]() -> awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
          if (ec) {
            // Closing the acceptor in stop aborts the pending accept, which is the normal way out
            // of this loop.
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
            log().warn("accept failed: {}", ec.message());
            // Keeps a lasting failure, such as running out of file descriptors, from turning the
            // loop into a busy one.
            asio::steady_timer pause(io_, std::chrono::milliseconds(50));
            co_await pause.async_wait(use_tuple);
            continue;
          }
          asio::co_spawn(io_, serve_connection(std::move(socket), hub_, tls_), log_exception);
        }
      },
      log_exception);
}

// Ends accepting only; connections already open carry on until they finish by themselves. The
// acceptor is not made for concurrent use, so this must not run at the same time as the accept
// loop on another thread.
void Server::stop() {
  beast::error_code ec;
  acceptor_.close(ec);
}

}  // namespace quorvane::server
