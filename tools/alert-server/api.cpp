/*
 * Turns parsed HTTP requests into JSON answers for the local alert server, reading and changing
 * the Hub it is given and keeping no state of its own. handle_api checks the key, splits the path
 * and passes it on, either to the pattern watchlist, which can be changed, or to the read-only
 * lookups in the Market. handle_control steers the server during a test: it reads counters, sets
 * faults and rates, and pushes actions into the open sessions of the chosen streams. Bad input is
 * answered with a status and an "error" text rather than an exception from these handlers.
 */
#include "api.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/url.hpp>
#include <cctype>
#include <charconv>

#include "json_reader.hpp"
#include "records_json.hpp"

namespace quorvane::server {
namespace {

namespace urls = boost::urls;

Answer error_answer(unsigned status, std::string_view message) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("error").string(message).end_object();
  return {status, body};
}

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reads an integer query parameter; absent gives `fallback`, a bad value gives nullopt.
std::optional<std::int64_t> int_param(const urls::url_view& u, std::string_view name, std::int64_t fallback) {
  auto it = u.params().find(name);
  if (it == u.params().end()) return fallback;
  std::string v = (*it).value;
  std::int64_t out = 0;
  // from_chars stops at the first character it cannot use, so the end pointer is compared as well:
  // "50x" parses as 50 but is refused. An empty value and one too large for 64 bits come back as
  // an error code.
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

// Keeps an absent parameter (nullopt) apart from one given with an empty value (""), a difference
// the callers use to choose defaults.
std::optional<std::string> str_param(const urls::url_view& u, std::string_view name) {
  auto it = u.params().find(name);
  if (it == u.params().end()) return std::nullopt;
  return std::string((*it).value);
}

// write_item has to write exactly one JSON value per call, since the array around the values is
// opened and closed here. No items gives an empty array.
template <typename T, typename F>
std::string json_list(const std::vector<T>& items, F&& write_item) {
  std::string body;
  json::Writer w(body);
  w.begin_array();
  for (const auto& item : items) write_item(w, item);
  w.end_array();
  return body;
}

// The page numbers come from the Page that Market returned, not from the query, so the client sees
// the values that were really used.
template <typename T, typename F>
std::string json_page(const std::string& symbol, const Page<T>& page, const char* list_key, F&& write_item) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("symbol").string(symbol);
  w.key("page").integer(page.page);
  w.key("per_page").integer(page.per_page);
  w.key("pages").integer(page.pages);
  w.key("total").integer(page.total);
  w.key(list_key).begin_array();
  for (const auto& item : page.items) write_item(w, item);
  w.end_array();
  w.end_object();
  return body;
}

// {"symbols":["S", ...]}: returns the symbols or an error text.
std::variant<std::vector<std::string>, std::string> parse_symbols_body(const std::string& body) {
  auto parsed = json::parse_document<std::vector<std::string>>(body, [](json::Value root) {
    std::optional<std::vector<std::string>> symbols;
    json::for_each_field(json::read_object(root, "body"), [&](std::string_view key, json::Value v) {
      // Returning false tells for_each_field that the key was not handled here.
      if (key != "symbols") return false;
      symbols = json::read_string_array(v, key);
      return true;
    });
    // missing_field must not return: the next line dereferences the optional.
    if (!symbols) json::missing_field("symbols");
    return std::move(*symbols);
  });
  if (!parsed) return "invalid body: " + parsed.error;
  if (parsed.value->empty()) return std::string("\"symbols\" is empty");
  // Checks the whole list before the caller changes anything, so one bad symbol refuses the
  // request without a half-applied change. The limit of 16 counts bytes.
  for (const auto& s : *parsed.value) {
    if (s.empty() || s.size() > 16) return "invalid symbol '" + s + "'";
  }
  return std::move(*parsed.value);
}

// GET lists the symbols, POST adds and DELETE removes. The final list is read again after the
// changes, so the answer shows the state they left behind.
Answer watchlist(Hub& hub, const Request& req) {
  Market& m = hub.market();
  auto list_json = [&] {
    std::string body;
    json::Writer w(body);
    w.begin_object().key("symbols").string_array(m.watchlist()).end_object();
    return body;
  };
  if (req.method == "GET") return {200, list_json()};
  if (req.method != "POST" && req.method != "DELETE") return error_answer(405, "method not allowed");
  auto parsed = parse_symbols_body(req.body);
  if (auto* err = std::get_if<std::string>(&parsed)) return error_answer(400, *err);
  std::vector<std::string> changed;
  std::vector<std::string> unchanged;
  // Symbols are upper-cased first, so "abc" and "ABC" in one request are two calls for the same
  // symbol. Market's result decides which of the two lists each goes to.
  for (const auto& s : std::get<std::vector<std::string>>(parsed)) {
    std::string t = upper(s);
    bool done = req.method == "POST" ? m.watchlist_add(t) : m.watchlist_remove(t);
    (done ? changed : unchanged).push_back(t);
  }
  // Only a removal that removed nothing is a 404; a partly successful one is a 200 that names the
  // rest under not_present. front() has an element because an empty request list was refused above
  // and nothing went to changed.
  if (req.method == "DELETE" && changed.empty()) {
    return error_answer(404, unchanged.front() + " is not on the pattern watchlist");
  }
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key(req.method == "POST" ? "added" : "removed").string_array(changed);
  w.key(req.method == "POST" ? "already_present" : "not_present").string_array(unchanged);
  w.key("symbols").string_array(m.watchlist());
  w.end_object();
  return {200, body};
}

// Expects the path segments without the leading "api". Each block matches one path shape, and a
// path that fits none falls through to the 404 at the end.
Answer api_get(Hub& hub, const urls::url_view& u, const std::vector<std::string>& seg) {
  Market& m = hub.market();
  auto bad = [](std::string_view name) { return error_answer(400, "invalid " + std::string(name)); };

  if (seg.size() == 2 && seg[0] == "alerts" && seg[1] == "recent") {
    auto limit = int_param(u, "limit", 50);
    if (!limit) return bad("limit");
    // Clamped while still signed: a limit of -1 becomes 0, where a direct cast to size_t would
    // give a huge number. A limit of 9000 becomes 5000.
    auto items = m.recent_alerts(static_cast<std::size_t>(std::clamp<std::int64_t>(*limit, 0, 5000)));
    return {200, json_list(items, [](json::Writer& w, const AlertRecord& a) { write_history_alert(w, a); })};
  }
  if (seg.size() == 3 && seg[0] == "symbols") {
    std::string symbol = upper(seg[1]);
    if (seg[2] == "profile") {
      auto facts = m.profile(symbol);
      if (!facts) return error_answer(404, "unknown symbol " + symbol);
      std::string body;
      json::Writer w(body);
      write_profile(w, *facts);
      return {200, body};
    }
    if (seg[2] == "alerts" || seg[2] == "news") {
      // Only the syntax is checked here; the range of both numbers is left to the Market calls
      // below.
      auto page = int_param(u, "page", 1);
      auto per_page = int_param(u, "per_page", 50);
      if (!page) return bad("page");
      if (!per_page) return bad("per_page");
      if (seg[2] == "alerts") {
        return {200, json_page(symbol, m.symbol_alerts(symbol, *page, *per_page), "alerts",
                               [](json::Writer& w, const AlertRecord& a) { write_history_alert(w, a); })};
      }
      return {200, json_page(symbol, m.symbol_articles(symbol, *page, *per_page), "articles",
                             [](json::Writer& w, const Article& a) { write_api_article(w, a); })};
    }
  }
  // Has to stand before the block for a single article, which matches any two segments under news
  // and would take "recent" for an article id.
  if (seg.size() == 2 && seg[0] == "news" && seg[1] == "recent") {
    auto limit = int_param(u, "limit", 20);
    if (!limit) return bad("limit");
    auto items = m.recent_articles(static_cast<std::size_t>(std::clamp<std::int64_t>(*limit, 0, 5000)));
    return {200, json_list(items, [](json::Writer& w, const Article& a) { write_api_article(w, a); })};
  }
  if (seg.size() == 1 && seg[0] == "news") {
    auto limit = int_param(u, "limit", 50);
    if (!limit) return bad("limit");
    std::vector<std::string> symbols;
    std::string joined = str_param(u, "symbols").value_or("");
    // Splits at commas and keeps empty parts: "a,,b" gives A, an empty string and B. The <= lets
    // "a," yield a last empty part, while an empty parameter skips the loop and leaves the list
    // empty.
    for (std::size_t start = 0; !joined.empty() && start <= joined.size();) {
      auto comma = joined.find(',', start);
      if (comma == std::string::npos) comma = joined.size();
      symbols.push_back(upper(joined.substr(start, comma - start)));
      start = comma + 1;
    }
    auto items = m.articles_for(symbols, static_cast<std::size_t>(std::clamp<std::int64_t>(*limit, 0, 5000)));
    return {200, json_list(items, [](json::Writer& w, const Article& a) { write_api_article(w, a); })};
  }
  if (seg.size() == 2 && seg[0] == "news") {
    auto article = m.article(seg[1]);
    if (!article) return error_answer(404, "unknown article " + seg[1]);
    std::string body;
    json::Writer w(body);
    write_article_with_content(w, *article);
    return {200, body};
  }
  if (seg.size() == 2 && seg[0] == "candles") {
    std::string symbol = upper(seg[1]);
    // The symbol is looked up before limit and timeframe are judged, so an unknown symbol gives
    // 404 even when those are wrong too.
    const Symbol* s = m.find(symbol);
    if (s == nullptr) return error_answer(404, "unknown symbol " + symbol);
    std::string timeframe = str_param(u, "timeframe").value_or("5s");
    auto limit = int_param(u, "limit", 500);
    if (!limit) return bad("limit");
    auto bars = m.candles(*s, timeframe, static_cast<std::size_t>(std::clamp<std::int64_t>(*limit, 0, 5000)));
    if (!bars) return error_answer(400, "unknown timeframe " + timeframe);
    std::string body;
    json::Writer w(body);
    write_candles(w, *bars);
    return {200, body};
  }
  return error_answer(404, "not found");
}

// Knows only the three streams. The callers deal with "all" and "http" themselves, because those
// words do not mean the same for each request.
std::optional<StreamKind> stream_from(std::string_view s) {
  if (s == "alerts") return StreamKind::alerts;
  if (s == "news") return StreamKind::news;
  if (s == "patterns") return StreamKind::patterns;
  return std::nullopt;
}

}  // namespace

// CRYPTO_memcmp takes the same time wherever the first difference lies, so the timing does not
// tell how much of a key was right. The sizes are compared first because it reads the same number
// of bytes from both.
bool key_matches(const std::string& expected, std::string_view presented) {
  return expected.size() == presented.size() &&
         CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) == 0;
}

Answer handle_api(Hub& hub, const Request& req) {
  // Without a configured key the check is skipped. With one it comes before the path is looked at,
  // so a wrong key on an unknown path gives 401, not 404, and is counted.
  if (const auto& key = hub.options().api_key) {
    if (!req.api_key || !key_matches(*key, *req.api_key)) {
      ++hub.http_stats().auth_failures;
      return error_answer(401, "missing or invalid API key");
    }
  }
  auto parsed = urls::parse_origin_form(req.target);
  if (!parsed) return error_answer(400, "invalid request target");
  urls::url_view u = *parsed;
  std::vector<std::string> seg;
  // Segments are split first and decoded afterwards, so an escaped slash stays inside its segment.
  // "/api/symbols/abc/alerts?page=2" gives api, symbols, abc, alerts.
  for (auto s : u.segments()) seg.push_back(s);
  if (seg.empty() || seg.front() != "api") return error_answer(404, "not found");
  seg.erase(seg.begin());
  // Comes before the GET-only check because the watchlist also takes POST and DELETE.
  if (seg.size() == 3 && seg[0] == "watchlist" && seg[1] == "symbols" && seg[2] == "patterns") {
    return watchlist(hub, req);
  }
  if (req.method != "GET") return error_answer(405, "method not allowed");
  return api_get(hub, u, seg);
}

// Works in stages: the two GET reports, then reset and faults, then commands aimed at streams. The
// last group fills in one SessionAction that is broadcast at the end, except for the rate, which
// is set on the hub directly.
Answer handle_control(Hub& hub, const Request& req) {
  auto parsed = urls::parse_origin_form(req.target);
  if (!parsed) return error_answer(400, "invalid request target");
  urls::url_view u = *parsed;
  std::string path = u.path();
  auto ok = [](std::string body = "{\"ok\":true}") { return Answer{200, std::move(body)}; };

  if (path == "/control/stats" && req.method == "GET") return ok(hub.stats_json());
  if (path == "/control/faults" && req.method == "GET") return ok(hub.faults_json());
  // DELETE passes here because clearing faults uses it; the stream commands turn it away further
  // down.
  if (req.method != "POST" && req.method != "DELETE") return error_answer(405, "method not allowed");
  if (path == "/control/reset") {
    hub.reset_stats();
    return ok();
  }

  if (path == "/control/fault") {
    if (req.method == "POST") {
      // The rule may come as a query parameter or as the request body; the parameter wins when
      // both are present.
      std::string rule = str_param(u, "rule").value_or(req.body);
      auto f = parse_fault(rule);
      if (auto* err = std::get_if<std::string>(&f)) return error_answer(400, *err);
      hub.add_fault(std::get<FaultRule>(f));
      return ok(hub.faults_json());
    }
    // ?stream=alerts|news|patterns|http narrows the clearing; everything when left out or "all".
    FaultTarget target{{true, true, true}, true};
    auto stream_text = str_param(u, "stream");
    if (stream_text && *stream_text != "all") {
      // Starts again from a default target so that only the named one is switched on.
      target = FaultTarget{};
      if (*stream_text == "http") {
        target.http = true;
      } else if (auto k = stream_from(*stream_text)) {
        // The enumerator's value is the index, so the order of StreamKind and of this array have
        // to agree.
        target.streams[static_cast<std::size_t>(*k)] = true;
      } else {
        return error_answer(400, "unknown stream " + *stream_text);
      }
    }
    std::optional<FaultName> name;
    if (auto n = str_param(u, "name")) {
      name = fault_from_name(*n);
      // An unknown name has to be refused here, because an empty name passed to clear_faults means
      // no restriction by name, and a typing error would then clear too much.
      if (!name) return error_answer(400, "unknown fault " + *n);
    }
    hub.clear_faults(target, name);
    return ok(hub.faults_json());
  }
  // Which streams a request acts on: ?stream=alerts|news|patterns, all three when left out.
  std::vector<StreamKind> streams;
  auto stream_text = str_param(u, "stream");
  if (stream_text && *stream_text != "all") {
    auto k = stream_from(*stream_text);
    if (!k) return error_answer(400, "unknown stream " + *stream_text);
    streams.push_back(*k);
  } else {
    streams = {StreamKind::alerts, StreamKind::news, StreamKind::patterns};
  }

  if (req.method != "POST") return error_answer(405, "method not allowed");

  // The status and app-ping branches set only the payload and rely on the kind a new SessionAction
  // starts with.
  SessionAction action;
  if (path == "/control/rate") {
    auto r = str_param(u, "per_second");
    double rate = 0;
    if (!r) return error_answer(400, "per_second is required");
    auto [ptr, ec] = std::from_chars(r->data(), r->data() + r->size(), rate);
    if (ec != std::errc() || ptr != r->data() + r->size() || rate < 0 || rate > 1e6) {
      return error_answer(400, "invalid per_second");
    }
    for (auto k : streams) hub.set_rate(k, rate);
    return ok();
  } else if (path == "/control/send") {
    action.kind = str_param(u, "binary").value_or("0") == "1" ? SessionAction::Kind::binary : SessionAction::Kind::text;
    action.payload = req.body;
  } else if (path == "/control/status") {
    std::string c = str_param(u, "connected").value_or("");
    // A missing parameter arrives here as an empty string and is refused, so the caller has to
    // state the value.
    if (c != "true" && c != "false") return error_answer(400, "connected must be true or false");
    action.payload = status_message(c == "true");
  } else if (path == "/control/app-ping") {
    action.payload = ping_message();
  } else if (path == "/control/ws-ping") {
    action.kind = SessionAction::Kind::ws_ping;
    action.payload = str_param(u, "payload").value_or("ping");
    // WebSocket control frames carry at most 125 bytes of payload.
    if (action.payload.size() > 125) return error_answer(400, "a ping payload holds at most 125 bytes");
  } else if (path == "/control/close") {
    action.kind = SessionAction::Kind::close;
    auto code = int_param(u, "code", 1000);
    if (!code || *code < 1000 || *code > 4999) return error_answer(400, "invalid close code");
    action.code = static_cast<int>(*code);
    action.payload = str_param(u, "reason").value_or("");
    // A close frame has the same 125-byte limit, and its status code takes 2 of them, which leaves
    // 123 for the reason.
    if (action.payload.size() > 123) return error_answer(400, "a close reason holds at most 123 bytes");
  } else if (path == "/control/drop") {
    action.kind = SessionAction::Kind::drop;
  } else if (path == "/control/emit") {
    action.kind = SessionAction::Kind::emit;
    auto count = int_param(u, "count", 1);
    if (!count || *count < 1 || *count > 10'000'000) return error_answer(400, "invalid count");
    // The range check above rules out negative numbers, so the cast to unsigned keeps the value.
    action.count = static_cast<std::uint64_t>(*count);
  } else {
    return error_answer(404, "not found");
  }
  // Adds up the sessions reached over the chosen streams. With none open the answer is still 200,
  // with connections 0, so a caller that needs delivery has to look at the number.
  std::size_t reached = 0;
  for (auto k : streams) reached += hub.broadcast(k, action);
  std::string body;
  json::Writer w(body);
  w.begin_object().key("connections").uinteger(reached).end_object();
  return ok(body);
}

}  // namespace quorvane::server
