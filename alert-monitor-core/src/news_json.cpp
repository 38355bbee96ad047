/*
 * Converts news, pattern and news-context messages between JSON text and structs. Reading goes
 * from parse_document to a record reader, for the two server envelopes by way of read_tagged,
 * which hands over a type name and its data. A reader fills its struct key by key and, once the
 * fields are through, checks that the required ones were given. In the other direction, to_json
 * sets up a compact json::Writer and a write function emits the keys in a fixed order.
 */
#include "news_json.hpp"

#include <initializer_list>

namespace quorvane::core {

namespace {

// Records which of a record's required keys were given.
class Required {
 public:
  // The keys are kept as views, so their text must outlive this object; the readers pass string
  // literals.
  explicit Required(std::initializer_list<std::string_view> keys) : keys_(keys), seen_(keys_.size(), false) {}
  // A key outside the list matches nothing and changes nothing, so readers can mark optional keys
  // as well without a test.
  void mark(std::string_view key) {
    for (std::size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] == key) seen_[i] = true;
  }
  // Goes through the keys in constructor order, which decides the absence reported first: for a
  // pattern without direction and tier, direction comes up at index 2, before tier at index 4.
  void check() const {
    for (std::size_t i = 0; i < keys_.size(); ++i)
      if (!seen_[i]) json::missing_field(keys_[i]);
  }

 private:
  std::vector<std::string_view> keys_;
  // Declared after keys_ because the constructor sizes it from keys_.size(), and members are
  // initialised in declaration order.
  std::vector<bool> seen_;
};

void write_opt_number_or_null(json::Writer& w, const std::optional<double>& v) { w.opt_number(v); }

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Records

NewsArticleMessage read_news_article(json::Value v) {
  NewsArticleMessage a;
  // Just these four must be present; symbols, summary, url, author and created_at keep their
  // initial values when the key is absent.
  Required required{"article_id", "source", "headline", "timestamp"};
  json::for_each_field(json::read_object(v, "article"), [&](std::string_view k, json::Value& v) {
    if (k == "article_id") {
      a.article_id = json::read_string(v, k);
    } else if (k == "source") {
      a.source = json::read_string(v, k);
    } else if (k == "symbols") {
      a.symbols = json::read_string_array(v, k);
    } else if (k == "headline") {
      a.headline = json::read_string(v, k);
    } else if (k == "summary") {
      a.summary = json::read_opt_string(v, k);
    } else if (k == "url") {
      a.url = json::read_opt_string(v, k);
    } else if (k == "author") {
      a.author = json::read_opt_string(v, k);
    } else if (k == "timestamp") {
      a.timestamp = json::read_string(v, k);
    } else if (k == "created_at") {
      a.created_at = json::read_opt_string(v, k);
    } else {
      return false;
    }
    // Reached once the value has been read without an exception, so a marked key also has its
    // field set. The return of false above skips this for a key the record does not have.
    required.mark(k);
    return true;
  });
  // Has to wait for the end of the loop: the chain above accepts the keys in any order, so a
  // missing one is known only then.
  required.check();
  return a;
}

PatternAlertMessage read_pattern_alert(json::Value v) {
  PatternAlertMessage p;
  Required required{"symbol", "pattern_type", "direction", "entry_price", "tier", "confidence", "timestamp"};
  json::for_each_field(json::read_object(v, "pattern"), [&](std::string_view k, json::Value& v) {
    if (k == "symbol") {
      p.symbol = json::read_string(v, k);
    } else if (k == "pattern_type") {
      p.pattern_type = json::read_string(v, k);
    } else if (k == "direction") {
      p.direction = json::read_string(v, k);
    } else if (k == "entry_price") {
      p.entry_price = json::read_f64(v, k);
    } else if (k == "stop_loss") {
      p.stop_loss = json::read_opt_f64(v, k);
    } else if (k == "target") {
      p.target = json::read_opt_f64(v, k);
    } else if (k == "tier") {
      p.tier = json::read_string(v, k);
    } else if (k == "confidence") {
      p.confidence = json::read_f64(v, k);
    } else if (k == "timestamp") {
      p.timestamp = json::read_string(v, k);
    } else if (k == "timeframe") {
      p.timeframe = json::read_opt_string(v, k);
    } else if (k == "notes") {
      p.notes = json::read_opt_string(v, k);
    } else {
      return false;
    }
    required.mark(k);
    return true;
  });
  required.check();
  return p;
}

namespace {

types::NewsContextArticle read_news_context_article(json::Value v) {
  types::NewsContextArticle a;
  Required required{"provider", "article_id", "headline", "article_time", "matched_keywords"};
  json::for_each_field(json::read_object(v, "articles"), [&](std::string_view k, json::Value& v) {
    if (k == "provider") {
      a.provider = json::read_string(v, k);
    } else if (k == "article_id") {
      a.article_id = json::read_string(v, k);
    } else if (k == "headline") {
      a.headline = json::read_string(v, k);
    } else if (k == "article_time") {
      // Only the instant is kept, not the form it was written in; write_news_context puts it back
      // as UTC text.
      a.article_time = json::read_date_time(v, k).instant;
    } else if (k == "matched_keywords") {
      a.matched_keywords = json::read_string_array(v, k);
    } else {
      return false;
    }
    required.mark(k);
    return true;
  });
  required.check();
  return a;
}

}  // namespace

types::NewsContext read_news_context(json::Value v) {
  types::NewsContext c;
  // news_sentiment is the one key handled below that is not required, matching the encoder, which
  // leaves it out when it has no value.
  Required required{"symbol", "timestamp", "has_breaking_news", "articles", "lookback_minutes", "keywords"};
  json::for_each_field(json::read_object(v, "news context"), [&](std::string_view k, json::Value& v) {
    if (k == "symbol") {
      c.symbol = json::read_string(v, k);
    } else if (k == "timestamp") {
      c.timestamp = json::read_date_time(v, k).instant;
    } else if (k == "has_breaking_news") {
      c.has_breaking_news = json::read_bool(v, k);
    } else if (k == "articles") {
      simdjson::ondemand::array arr;
      if (v.get_array().get(arr) != simdjson::SUCCESS)
        throw json::DecodeError("invalid value for `articles`: expected an array");
      for (auto item : arr) {
        // On-demand values are read from the parser's forward-moving position, so each element is
        // decoded before the loop steps on. Stepping can itself fail on malformed text, which is
        // why the result goes through check first.
        json::Value element;
        json::check(std::move(item).get(element), "array element");
        c.articles.push_back(read_news_context_article(element));
      }
    } else if (k == "lookback_minutes") {
      c.lookback_minutes = json::read_int<std::uint32_t>(v, k);
    } else if (k == "keywords") {
      c.keywords = json::read_string_array(v, k);
    } else if (k == "news_sentiment") {
      // Read as 32 bits to match number_f32 in the encoder: 0.35 is written back as 0.35, where
      // widening it to a double would print 0.3499999940395355.
      c.news_sentiment = json::read_opt_f32(v, k);
    } else {
      return false;
    }
    required.mark(k);
    return true;
  });
  required.check();
  return c;
}

bool read_status_connected(json::Value v) {
  // An optional tells a missing key from a given false, so this single field needs no Required
  // list.
  std::optional<bool> connected;
  json::for_each_field(json::read_object(v, "data"), [&](std::string_view k, json::Value& v) {
    if (k != "connected") return false;
    connected = json::read_bool(v, k);
    return true;
  });
  if (!connected) json::missing_field("connected");
  return *connected;
}

json::Parsed<NewsArticleMessage> parse_news_article(std::string_view text) {
  return json::parse_document<NewsArticleMessage>(text,
                                                  [](json::Value root) { return read_news_article(root); });
}

json::Parsed<types::NewsContext> parse_news_context(std::string_view text) {
  return json::parse_document<types::NewsContext>(text,
                                                  [](json::Value root) { return read_news_context(root); });
}

// ---------------------------------------------------------------------------------------------------------
// Envelopes

namespace {

// Decodes required content with `read`.
template <typename Read>
auto decode_data(json::Value* data, Read&& read) {
  // A null pointer stands for an envelope without content and must not reach the dereference
  // below. The return type follows read, so one helper serves both the structs and the bool of a
  // status.
  if (data == nullptr) json::missing_field("data");
  return read(*data);
}

// For type "Foo" in a news envelope the text is: unknown variant `Foo`, expected one of `Article`,
// `Status`, `Ping`.
[[noreturn]] void unknown_variant(const std::string& type, std::string_view expected) {
  throw json::DecodeError("unknown variant `" + type + "`, expected one of " + std::string(expected));
}

}  // namespace

json::Parsed<NewsServerMessage> parse_news_server_message(std::string_view text) {
  return json::parse_document<NewsServerMessage>(text, [](json::Value root) {
    // The type picks the reader, and just the member belonging to that kind is filled, so look at
    // kind before using article or connected. Names are compared exactly: "ping" is an unknown
    // variant.
    return json::read_tagged<NewsServerMessage>(root, [](const std::string& type, json::Value* data) {
      NewsServerMessage m;
      if (type == "Article") {
        m.kind = NewsServerMessage::Kind::Article;
        m.article = decode_data(data, read_news_article);
      } else if (type == "Status") {
        m.kind = NewsServerMessage::Kind::Status;
        m.connected = decode_data(data, read_status_connected);
      } else if (type == "Ping") {
        m.kind = NewsServerMessage::Kind::Ping;
        json::check_no_data(data);
      } else {
        unknown_variant(type, "`Article`, `Status`, `Ping`");
      }
      return m;
    });
  });
}

json::Parsed<PatternServerMessage> parse_pattern_server_message(std::string_view text) {
  return json::parse_document<PatternServerMessage>(text, [](json::Value root) {
    return json::read_tagged<PatternServerMessage>(root, [](const std::string& type, json::Value* data) {
      PatternServerMessage m;
      if (type == "Pattern") {
        m.kind = PatternServerMessage::Kind::Pattern;
        m.pattern = decode_data(data, read_pattern_alert);
      } else if (type == "Status") {
        m.kind = PatternServerMessage::Kind::Status;
        m.connected = decode_data(data, read_status_connected);
      } else if (type == "Ping") {
        m.kind = PatternServerMessage::Kind::Ping;
        json::check_no_data(data);
      } else {
        // This list is plain text, separate from the comparisons above, so a new branch needs its
        // name added here as well.
        unknown_variant(type, "`Pattern`, `Status`, `Ping`");
      }
      return m;
    });
  });
}

// ---------------------------------------------------------------------------------------------------------
// Encoders

void write_news_article(json::Writer& w, const NewsArticleMessage& a) {
  // The order of the calls is the key order in the output. Absent optionals are written as null,
  // so all nine keys are present in every article.
  w.begin_object();
  w.key("article_id").string(a.article_id);
  w.key("source").string(a.source);
  w.key("symbols").string_array(a.symbols);
  w.key("headline").string(a.headline);
  w.key("summary").opt_string(a.summary);
  w.key("url").opt_string(a.url);
  w.key("author").opt_string(a.author);
  w.key("timestamp").string(a.timestamp);
  w.key("created_at").opt_string(a.created_at);
  w.end_object();
}

void write_pattern_alert(json::Writer& w, const PatternAlertMessage& p) {
  w.begin_object();
  w.key("symbol").string(p.symbol);
  w.key("pattern_type").string(p.pattern_type);
  w.key("direction").string(p.direction);
  w.key("entry_price").number(p.entry_price);
  // After key the writer expects a value and leaves out the comma, so the very next write has to
  // be that value.
  w.key("stop_loss");
  write_opt_number_or_null(w, p.stop_loss);
  w.key("target");
  write_opt_number_or_null(w, p.target);
  w.key("tier").string(p.tier);
  w.key("confidence").number(p.confidence);
  w.key("timestamp").string(p.timestamp);
  w.key("timeframe").opt_string(p.timeframe);
  w.key("notes").opt_string(p.notes);
  w.end_object();
}

void write_news_context(json::Writer& w, const types::NewsContext& c) {
  w.begin_object();
  w.key("symbol").string(c.symbol);
  w.key("timestamp").string(types::format_rfc3339_utc(c.timestamp));
  w.key("has_breaking_news").boolean(c.has_breaking_news);
  w.key("articles").begin_array();
  for (const auto& a : c.articles) {
    // The writer supplies the commas: end_object marks the array as non-empty, so the next
    // article's begin_object puts one first.
    w.begin_object();
    w.key("provider").string(a.provider);
    w.key("article_id").string(a.article_id);
    w.key("headline").string(a.headline);
    w.key("article_time").string(types::format_rfc3339_utc(a.article_time));
    w.key("matched_keywords").string_array(a.matched_keywords);
    w.end_object();
  }
  w.end_array();
  w.key("lookback_minutes").uinteger(c.lookback_minutes);
  w.key("keywords").string_array(c.keywords);
  // Left out altogether when absent, unlike the optional fields of the other two encoders, which
  // become null.
  if (c.news_sentiment) w.key("news_sentiment").number_f32(*c.news_sentiment);
  w.end_object();
}

namespace {

// Write is a template argument, so each wrapper below names its encoder at compile time. The
// writer appends through a reference to out, and its default indent of 0 gives compact text.
template <typename T, void (*Write)(json::Writer&, const T&)>
std::string to_json(const T& value) {
  std::string out;
  json::Writer w(out);
  Write(w, value);
  return out;
}

}  // namespace

std::string news_article_to_json(const NewsArticleMessage& a) {
  return to_json<NewsArticleMessage, write_news_article>(a);
}
std::string pattern_alert_to_json(const PatternAlertMessage& p) {
  return to_json<PatternAlertMessage, write_pattern_alert>(p);
}
std::string news_context_to_json(const types::NewsContext& c) {
  return to_json<types::NewsContext, write_news_context>(c);
}

}  // namespace quorvane::core
