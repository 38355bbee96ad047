// The news summary of an alert, and one news article on its own.
#include "common.hpp"
#include "news_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = as_text(data, size);
  if (auto ctx = quorvane::core::parse_news_context(text))
    require_json(quorvane::core::news_context_to_json(*ctx.value));
  if (auto article = quorvane::core::parse_news_article(text))
    require_json(quorvane::core::news_article_to_json(*article.value));
  return 0;
}
