/*
 * Turns fault rules written as text into checked FaultRule values, and holds the state that
 * control requests change: rates, fault slots, counters and open connections. A rule passes
 * through parse_fault first and then add_fault, which stores its fault in one slot per chosen
 * target and wakes the connections so that they look again. Connections are held weakly, so
 * registration alone doesn't keep a session alive. Nothing here takes a lock, so calls on a Hub
 * must stay on one thread.
 */
#include "control.hpp"

#include <algorithm>
#include <charconv>

#include "json_writer.hpp"

namespace quorvane::server {
namespace {

// Indexed by the numeric value of FaultName, so the order must match the enum exactly: fault_name
// reads by position and fault_from_name casts the position back. A name left out would shift its
// successors and leave a null pointer at the end.
constexpr std::array<const char*, kFaultCount> kFaultNames{
    "ping", "status-flip", "malformed", "bad-record", "binary", "ws-ping",
    "close", "drop", "oversized", "refuse", "slow", "not-json",
    "bad-utf8", "wrong-type", "huge-header", "fragments", "cut-frame", "flood", "redirect", "bad-json"};

// Succeeds only when the whole text is one number that fits T, so an empty text, "12x" and " 5"
// fail. With "12x" the 12 is already in `out`, so callers must discard it on false.
template <typename T>
bool parse_number(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Cuts at most max_parts - 1 times and leaves later separators in the last part: "500,1001,bye,
// now" in 3 parts gives "500", "1001" and "bye, now". Empty input gives one empty part, so
// parts[0] exists even without arguments. The parts are views into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep, std::size_t max_parts) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max_parts) {
    auto pos = s.find(sep);
    if (pos == std::string_view::npos) break;
    parts.push_back(s.substr(0, pos));
    s.remove_prefix(pos + 1);
  }
  parts.push_back(s);
  return parts;
}

bool applies_to_streams(FaultName n) { return n != FaultName::not_json && n != FaultName::bad_json; }
bool applies_to_http(FaultName n) {
  return n == FaultName::refuse || n == FaultName::slow || n == FaultName::not_json || n == FaultName::redirect ||
         n == FaultName::bad_json;
}

}  // namespace

const char* fault_name(FaultName n) { return kFaultNames[static_cast<std::size_t>(n)]; }

std::optional<FaultName> fault_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kFaultCount; ++i) {
    if (name == kFaultNames[i]) return static_cast<FaultName>(i);
  }
  return std::nullopt;
}

// Checks the target, the name, whether the two fit, and then the arguments; the first failure
// returns its message and drops the partly filled rule. Absent arguments keep defaults:
// "news:ping=250" sets streams[1] and ms 250, while "news:ping" keeps ms 1000.
std::variant<FaultRule, std::string> parse_fault(std::string_view rule) {
  FaultRule out;
  std::string_view rest = rule;
  std::string_view target = "streams";
  // A colon ends the target only if it stands before the first '='. In "close=5,1001,a:b" it
  // belongs to the reason, so the target stays "streams". Without '=' the second find gives npos,
  // which is above every real position.
  if (auto colon = rest.find(':'); colon != std::string_view::npos && colon < rest.find('=')) {
    target = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  if (target == "alerts") {
    out.target.streams[0] = true;
  } else if (target == "news") {
    out.target.streams[1] = true;
  } else if (target == "patterns") {
    out.target.streams[2] = true;
  } else if (target == "streams") {
    out.target.streams[0] = out.target.streams[1] = out.target.streams[2] = true;
  } else if (target == "http") {
    out.target.http = true;
  } else {
    return "unknown fault target '" + std::string(target) + "' (alerts, news, patterns, streams, http)";
  }
  std::string_view name = rest;
  std::string_view args;
  // Tells "ping" from "ping=": the first keeps the default interval, the second fails because an
  // empty text is no number.
  bool has_args = false;
  if (auto eq = rest.find('='); eq != std::string_view::npos) {
    name = rest.substr(0, eq);
    args = rest.substr(eq + 1);
    has_args = true;
  }
  auto n = fault_from_name(name);
  if (!n) return "unknown fault '" + std::string(name) + "'";
  Fault& f = out.fault;
  f.name = *n;
  if (out.target.http && !applies_to_http(*n)) {
    return "fault '" + std::string(name) + "' does not apply to http (refuse, slow, not-json, redirect, bad-json do)";
  }
  if (!out.target.http && !applies_to_streams(*n)) {
    return "fault '" + std::string(name) + "' applies to http only";
  }
  switch (*n) {
    case FaultName::refuse: {
      // The defaults in Fault suit other faults (a close code and a large frame), so both are
      // replaced before parsing. Plain "refuse" thus means 503 with no extra body.
      f.code = 503;
      f.bytes = 0;
      auto parts = split(args, ',', 2);
      if (has_args && (!parse_number(parts[0], f.code) || f.code < 100 || f.code > 599)) {
        return "refuse takes an HTTP status from 100 to 599";
      }
      if (parts.size() > 1 && (!parse_number(parts[1], f.bytes) || f.bytes > (512u << 20))) {
        return "refuse takes a body size up to 512 MiB";
      }
      return out;
    }
    case FaultName::not_json:
    case FaultName::bad_json:
      if (has_args) return std::string(name) + " takes no argument";
      return out;
    // The argument is mandatory: without one, args is empty and no prefix matches. It isn't split,
    // so commas in the URL survive.
    case FaultName::redirect:
      if (!args.starts_with("http://") && !args.starts_with("https://") && !args.starts_with("ws://") &&
          !args.starts_with("wss://")) {
        return "redirect takes an absolute URL (the request target is appended to it)";
      }
      f.text = std::string(args);
      return out;
    default:
      break;
  }
  // Only close takes three parts. Elsewhere a surplus comma stays in the second part, so
  // "flood=1000,5,6" fails on "5,6", whereas a ws-ping payload may contain commas.
  auto parts = split(args, ',', *n == FaultName::close ? 3 : 2);
  if (has_args && !parse_number(parts[0], f.ms)) return "'" + std::string(parts[0]) + "' is not a number of milliseconds";
  if (f.ms < 0) return "milliseconds must not be negative";
  // For these, ms is the gap between repeats, so zero would leave no gap. For the others it is a
  // one-time delay or a duration, and zero is accepted.
  bool periodic = *n == FaultName::ping || *n == FaultName::status_flip || *n == FaultName::malformed ||
                  *n == FaultName::bad_record || *n == FaultName::binary || *n == FaultName::ws_ping ||
                  *n == FaultName::bad_utf8 || *n == FaultName::wrong_type;
  if (periodic && f.ms < 1) return "an interval must be at least 1 ms";
  if (*n == FaultName::ws_ping) {
    f.text = parts.size() > 1 ? std::string(parts[1]) : std::string("keepalive");
    // WebSocket control frames carry at most 125 bytes. A close frame spends two of them on its
    // code, which leaves 123 for the reason below.
    if (f.text.size() > 125) return "a ping payload holds at most 125 bytes";
  } else if (*n == FaultName::close) {
    f.text = "scripted close";
    if (parts.size() > 1 && (!parse_number(parts[1], f.code) || f.code < 1000 || f.code > 4999)) {
      return "a close code is a number from 1000 to 4999";
    }
    if (parts.size() > 2) f.text = std::string(parts[2]);
    if (f.text.size() > 123) return "a close reason holds at most 123 bytes";
  } else if (*n == FaultName::oversized) {
    if (parts.size() > 1 && (!parse_number(parts[1], f.bytes) || f.bytes == 0 || f.bytes > (512u << 20))) {
      return "oversized takes a size from 1 byte to 512 MiB";
    }
  } else if (*n == FaultName::fragments || *n == FaultName::flood) {
    const bool frag = *n == FaultName::fragments;
    // The same fields mean different things here: ms is a delay for fragments but the duration of
    // a flood. Bare "flood" therefore asks for 20000 a second over 10000 ms, 200000 alerts, while
    // "flood=500" keeps the rate and asks for 10000.
    f.count = frag ? 10000 : 20000;
    if (!frag && !has_args) f.ms = 10000;
    if (parts.size() > 1 && (!parse_number(parts[1], f.count) || f.count == 0 || f.count > 1000000)) {
      return frag ? "fragments takes a count from 1 to 1000000" : "flood takes a rate from 1 to 1000000 a second";
    }
  } else if (parts.size() > 1) {
    return "fault '" + std::string(name) + "' takes one argument";
  }
  return out;
}

// --- Hub ----------------------------------------------------------------------------------------------

Hub::Hub(const ServerOptions& options, Market& market) : options_(options), market_(market) {
  // The order must follow the StreamKind values, since rate() looks up by index. Rates are copied,
  // but options and market are kept by reference and must outlive the hub.
  rates_ = {options.alert_rate, options.news_rate, options.pattern_rate};
}

void Hub::set_rate(StreamKind k, double per_second) {
  rates_[index(k)] = per_second;
  for (auto& c : live(k)) c->wake();
}

void Hub::add_fault(const FaultRule& rule) {
  // One slot per name and target: adding "close=5000" after "close=1000" replaces it, while faults
  // with other names stay active beside it.
  auto slot = static_cast<std::size_t>(rule.fault.name);
  for (std::size_t i = 0; i < kStreamCount; ++i) {
    if (rule.target.streams[i]) stream_faults_[i][slot] = rule.fault;
  }
  if (rule.target.http) http_faults_[slot] = rule.fault;
  wake_all();
}

void Hub::clear_faults(const FaultTarget& target, std::optional<FaultName> name) {
  auto clear = [&](FaultSlots& slots) {
    if (name) {
      slots[static_cast<std::size_t>(*name)].reset();
    } else {
      for (auto& s : slots) s.reset();
    }
  };
  for (std::size_t i = 0; i < kStreamCount; ++i) {
    if (target.streams[i]) clear(stream_faults_[i]);
  }
  if (target.http) clear(http_faults_);
  wake_all();
}

// The counter goes on past the kept records: after 250 requests since a reset, `requests` is 250
// and `recent` holds the last 200. Bodies are cut to 4096 bytes to bound the memory.
void Hub::record_http(HttpRequestRecord record) {
  ++http_.requests;
  if (record.body.size() > 4096) record.body.resize(4096);
  http_.recent.push_back(std::move(record));
  while (http_.recent.size() > 200) http_.recent.pop_front();
}

void Hub::reset_stats() {
  for (std::size_t i = 0; i < kStreamCount; ++i) {
    // This counts connections that still exist, so it survives the reset. From zero, a later
    // decrement of the unsigned field would wrap around.
    auto open = stats_[i].connections_open;
    stats_[i] = StreamStats{};
    stats_[i].connections_open = open;
  }
  http_ = HttpStats{};
}

void Hub::attach(StreamKind k, const std::shared_ptr<StreamConnection>& c) {
  auto& list = connections_[index(k)];
  // Dropping dead entries on each attach keeps the list from growing with every reconnect.
  std::erase_if(list, [](const auto& w) { return w.expired(); });
  list.push_back(c);
}

// Returns owning pointers in a separate vector, so a connection can't be destroyed while a caller
// loops over it, and an attach during the loop doesn't disturb the iteration.
std::vector<std::shared_ptr<StreamConnection>> Hub::live(StreamKind k) {
  std::vector<std::shared_ptr<StreamConnection>> out;
  auto& list = connections_[index(k)];
  std::erase_if(list, [](const auto& w) { return w.expired(); });
  for (auto& w : list) {
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

std::size_t Hub::broadcast(StreamKind k, const SessionAction& action) {
  auto conns = live(k);
  for (auto& c : conns) c->post(action);
  return conns.size();
}

void Hub::wake_all() {
  for (std::size_t i = 0; i < kStreamCount; ++i) {
    for (auto& c : live(static_cast<StreamKind>(i))) c->wake();
  }
}

std::string Hub::stats_json() {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (std::size_t i = 0; i < kStreamCount; ++i) {
    const StreamStats& s = stats_[i];
    w.key(stream_name(static_cast<StreamKind>(i))).begin_object();
    w.key("connections_opened").uinteger(s.connections_opened);
    w.key("connections_open").uinteger(s.connections_open);
    w.key("auth_failures").uinteger(s.auth_failures);
    w.key("refused").uinteger(s.refused);
    w.key("messages_sent").uinteger(s.messages_sent);
    w.key("text_pongs").uinteger(s.text_pongs);
    w.key("ws_pings_received").uinteger(s.ws_pings_received);
    w.key("ws_pongs").string_array(s.ws_pongs);
    w.key("close_frames").begin_array();
    for (const auto& [code, reason] : s.close_frames) {
      w.begin_object().key("code").integer(code).key("reason").string(reason).end_object();
    }
    w.end_array();
    w.key("other_texts").string_array(s.other_texts);
    w.key("binary_frames_received").uinteger(s.binary_frames_received);
    w.key("rate").number(rates_[i]);
    w.end_object();
  }
  w.key("http").begin_object();
  w.key("requests").uinteger(http_.requests);
  w.key("auth_failures").uinteger(http_.auth_failures);
  w.key("recent").begin_array();
  for (const auto& r : http_.recent) {
    w.begin_object();
    w.key("method").string(r.method);
    w.key("target").string(r.target);
    w.key("has_api_key").boolean(r.has_api_key);
    w.key("body").string(r.body);
    w.key("status").uinteger(r.status);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.key("watchlist").string_array(market_.watchlist());
  w.end_object();
  return out;
}

std::string Hub::faults_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  // Empty slots are skipped, and entries come in enum order, not the order of adding. A fault set
  // on "streams" appears three times, once per stream, with all its fields, even those it doesn't
  // use.
  auto write_slots = [&](const char* target, const FaultSlots& slots) {
    for (const auto& f : slots) {
      if (!f) continue;
      w.begin_object();
      w.key("target").string(target);
      w.key("name").string(fault_name(f->name));
      w.key("ms").integer(f->ms);
      w.key("code").integer(f->code);
      w.key("text").string(f->text);
      w.key("bytes").uinteger(f->bytes);
      w.key("count").uinteger(f->count);
      w.end_object();
    }
  };
  for (std::size_t i = 0; i < kStreamCount; ++i) write_slots(stream_name(static_cast<StreamKind>(i)), stream_faults_[i]);
  write_slots("http", http_faults_);
  w.end_array();
  return out;
}

}  // namespace quorvane::server
