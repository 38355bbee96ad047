#include "consumer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "server_message.hpp"

namespace quorvane::core {

namespace asio = boost::asio;

asio::awaitable<void> wait_shutdown_change(ShutdownReceiver& shutdown) { co_await shutdown.changed(); }

asio::awaitable<void> wait_shutdown_set(ShutdownReceiver& shutdown) {
  while (!shutdown.value()) co_await shutdown.changed();
}

namespace {

// Puts the event into the channel when there is room (no suspension, no hand-off through the scheduler);
// true when the caller has nothing left to do: the event went in or the channel is closed.
bool offer(const AlertEventSender& events, AlertEvent& event) {
  if (!events) return true;
  return events->try_send(boost::system::error_code{}, std::move(event)) || !events->is_open();
}

// Waits for room in a full channel. The result is ignored: a closed channel means the supervisor has let
// go of this consumer.
asio::awaitable<void> send_when_room(const AlertEventSender& events, AlertEvent event) {
  co_await events->async_send(boost::system::error_code{}, std::move(event), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> report(const AlertEventSender& events, AlertEvent event) {
  // Only a full channel makes the consumer wait.
  if (!offer(events, event)) co_await send_when_room(events, std::move(event));
}

std::string logged_text(std::string_view text) {
  if (text.size() <= kLoggedTextLimit) return std::string(text);
  std::size_t cut = kLoggedTextLimit;
  // Back to the start of a UTF-8 sequence (at most three continuation bytes).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

asio::awaitable<bool> dispatch_server_text(std::string_view text, const AlertEventSender& events,
                                           spdlog::logger& log, const DispatchTexts& texts) {
  auto parsed = parse_server_message(text);
  if (!parsed.value) {
    log.warn(fmt::runtime(texts.parse_failure), parsed.error, logged_text(text));
    co_return false;
  }
  ServerMessage& msg = *parsed.value;
  switch (msg.kind) {
    case ServerMessage::Kind::Alert: {
      // The common case is kept free of a nested coroutine.
      AlertEvent event = AlertEvent::alert(std::move(msg.alert));
      if (!offer(events, event)) co_await send_when_room(events, std::move(event));
      break;
    }
    case ServerMessage::Kind::NewsContext:
      log.debug(fmt::runtime(texts.news_context), msg.news_context.symbol);
      co_await report(events, AlertEvent::news_context(std::move(msg.news_context)));
      break;
    case ServerMessage::Kind::Status:
      log.debug(fmt::runtime(texts.status), msg.connected);
      co_await report(events, msg.connected ? AlertEvent::connected() : AlertEvent::disconnected());
      break;
    case ServerMessage::Kind::Ping:
      co_return true;
  }
  co_return false;
}

}  // namespace quorvane::core
