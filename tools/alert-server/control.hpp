#pragma once
// Scripted faults, per-stream rates, the record of what clients sent, and the registry of open stream
// connections that control requests act on. Lives on the server's single I/O thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "options.hpp"
#include "sources.hpp"

namespace quorvane::server {

enum class FaultName {
  ping,          // application {"type":"Ping"} every MS
  status_flip,   // Status connected false, then true, alternating every MS
  malformed,     // a text that does not decode every MS
  bad_record,    // a well-formed message around a broken record every MS
  binary,        // a binary frame every MS
  ws_ping,       // a WebSocket ping frame with a payload every MS
  close,         // a close frame MS after each connection opens
  drop,          // TCP close without a close frame MS after each connection opens
  oversized,     // one text frame of BYTES, MS after each connection opens
  refuse,        // handshake (or query) answered with STATUS instead
  slow,          // handshake (or query) answered after MS
  not_json,      // (queries) 200 with a body that is not JSON
  bad_utf8,      // a text frame that is not UTF-8 every MS
  wrong_type,    // a message whose record has fields of the wrong JSON type every MS
  huge_header,   // a frame header announcing 2^62 bytes, MS after each connection opens; then silence
  fragments,     // one alert message in COUNT fragments, MS after each connection opens
  cut_frame,     // half a frame, then TCP close, MS after each connection opens
  flood,         // alerts at COUNT a second for MS, once per connection
  redirect,      // handshake (or query) answered 302 to TEXT followed by the request target
  bad_json,      // (queries) the real answer cut in half, still labelled JSON
};
inline constexpr std::size_t kFaultCount = 20;

struct Fault {
  FaultName name = FaultName::ping;
  std::int64_t ms = 1000;
  int code = 4000;              // close code, or HTTP status for refuse
  std::string text;             // close reason or ping payload
  std::size_t bytes = 20u << 20;  // oversized frame size; for refuse, the size of the answer's body
  std::uint64_t count = 0;      // fragments per message, or flood messages per second
};

// Where a fault applies: the three streams and the HTTP queries.
struct FaultTarget {
  bool streams[kStreamCount] = {false, false, false};
  bool http = false;
};

struct FaultRule {
  FaultTarget target;
  Fault fault;
};

// Parses "[STREAM:]NAME[=ARGS]"; STREAM is alerts, news, patterns, streams (all three, the default) or http.
std::variant<FaultRule, std::string> parse_fault(std::string_view rule);
const char* fault_name(FaultName n);
std::optional<FaultName> fault_from_name(std::string_view name);

using FaultSlots = std::array<std::optional<Fault>, kFaultCount>;

struct StreamStats {
  std::uint64_t connections_opened = 0;
  std::uint64_t connections_open = 0;
  std::uint64_t auth_failures = 0;
  std::uint64_t refused = 0;
  std::uint64_t messages_sent = 0;
  std::uint64_t text_pongs = 0;
  std::uint64_t ws_pings_received = 0;
  std::vector<std::string> ws_pongs;                       // payloads of pong frames received
  std::vector<std::pair<int, std::string>> close_frames;  // code and reason of close frames received
  std::vector<std::string> other_texts;                    // other text frames received (at most 100)
  std::uint64_t binary_frames_received = 0;
};

struct HttpRequestRecord {
  std::string method;
  std::string target;
  bool has_api_key = false;
  std::string body;
  unsigned status = 0;
};

struct HttpStats {
  std::uint64_t requests = 0;
  std::uint64_t auth_failures = 0;
  std::deque<HttpRequestRecord> recent;  // newest last, at most 200
};

// What a control request asks an open stream connection to do right away.
struct SessionAction {
  enum class Kind { text, binary, ws_ping, close, drop, emit } kind = Kind::text;
  std::string payload;
  int code = 1000;
  std::uint64_t count = 1;
};

class StreamConnection {
 public:
  virtual ~StreamConnection() = default;
  virtual void post(SessionAction action) = 0;
  // Re-reads rates and faults (after a control request changed them).
  virtual void wake() = 0;
};

class Hub {
 public:
  Hub(const ServerOptions& options, Market& market);

  const ServerOptions& options() const { return options_; }
  Market& market() { return market_; }

  double rate(StreamKind k) const { return rates_[index(k)]; }
  void set_rate(StreamKind k, double per_second);
  const FaultSlots& faults(StreamKind k) const { return stream_faults_[index(k)]; }
  const FaultSlots& http_faults() const { return http_faults_; }
  void add_fault(const FaultRule& rule);
  // Clears one fault (or all when `name` is absent) on the given targets.
  void clear_faults(const FaultTarget& target, std::optional<FaultName> name);

  StreamStats& stats(StreamKind k) { return stats_[index(k)]; }
  HttpStats& http_stats() { return http_; }
  void record_http(HttpRequestRecord record);
  void reset_stats();

  void attach(StreamKind k, const std::shared_ptr<StreamConnection>& c);
  // Sends the action to every open connection of the stream; returns how many got it.
  std::size_t broadcast(StreamKind k, const SessionAction& action);

  // JSON answers of the control endpoints.
  std::string stats_json();
  std::string faults_json() const;

 private:
  static std::size_t index(StreamKind k) { return static_cast<std::size_t>(k); }
  void wake_all();
  std::vector<std::shared_ptr<StreamConnection>> live(StreamKind k);

  const ServerOptions& options_;
  Market& market_;
  std::array<double, kStreamCount> rates_{};
  std::array<FaultSlots, kStreamCount> stream_faults_{};
  FaultSlots http_faults_{};
  std::array<StreamStats, kStreamCount> stats_{};
  HttpStats http_;
  std::array<std::vector<std::weak_ptr<StreamConnection>>, kStreamCount> connections_;
};

}  // namespace quorvane::server
