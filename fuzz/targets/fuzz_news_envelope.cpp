// A message of the news stream.
#include "common.hpp"
#include "news_json.hpp"

// Parses the input as one message; rejected input and other kinds end there, while an article's
// JSON must be well-formed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto msg = quorvane::core::parse_news_server_message(as_text(data, size));
  if (msg && msg.value->kind == quorvane::core::NewsServerMessage::Kind::Article)
    require_json(quorvane::core::news_article_to_json(msg.value->article));
  return 0;
}
