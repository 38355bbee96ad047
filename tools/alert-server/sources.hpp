#pragma once
// Message sources: each call yields the next complete JSON text of one stream. The WebSocket sessions
// and the QUIC listener both draw their messages from these.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "market.hpp"

namespace quorvane::server {

enum class StreamKind { alerts, news, patterns };
inline constexpr std::size_t kStreamCount = 3;
const char* stream_name(StreamKind k);  // "alerts", "news", "patterns"

class MessageSource {
 public:
  virtual ~MessageSource() = default;
  // The next message of the stream as one JSON text (a ServerMessage, NewsServerMessage or
  // PatternServerMessage). Never empty.
  virtual std::string next_message() = 0;
};

// The alert stream: mostly "Alert" messages; an alert that fires with breaking news is preceded by a
// "NewsContext" for its symbol. Each source keeps its own small queue, so one source per connection.
using AlertSource = MessageSource;
std::unique_ptr<AlertSource> make_alert_source(Market& market);
// True for an "Alert" message of an alert source (as opposed to the "NewsContext" before it).
bool is_alert_message(std::string_view text);

// The messages of a burst: the first `pool` come from the source and are kept; after that the kept ones
// are sent again in turn, so that a long burst costs the server little more than the writes.
class BurstReplay {
 public:
  BurstReplay(MessageSource& source, std::size_t pool) : source_(source), pool_(pool) {}
  const std::string& next();

 private:
  MessageSource& source_;
  std::size_t pool_;
  std::vector<std::string> kept_;
  std::size_t at_ = 0;
};
inline constexpr std::size_t kBurstPool = 4096;
std::unique_ptr<MessageSource> make_news_source(Market& market);
std::unique_ptr<MessageSource> make_pattern_source(Market& market);
std::unique_ptr<MessageSource> make_source(StreamKind kind, Market& market);

// Texts for the scripted faults. `n` picks one of several variants in turn.
// Not JSON, an unknown message type, or a message type in the wrong letter case.
std::string malformed_message(StreamKind kind, std::size_t n);
// A well-formed envelope around a record that breaks its rules: an alert without "symbol", an article
// without "headline", a pattern whose "entry_price" is a string.
std::string bad_record_message(StreamKind kind, Market& market);
// A message whose record has a field of the wrong JSON type: an alert whose "symbol" is a number, an article
// whose "headline" is an array, a pattern whose "symbol" is a boolean.
std::string wrong_type_message(StreamKind kind, Market& market);
// A real message of the stream with a byte that is not UTF-8 (0xFF) inside its first string value.
std::string bad_utf8_message(StreamKind kind, Market& market);

}  // namespace quorvane::server
