// The body of a successful GET, decoded as the query does it (NewsList).
#include "common.hpp"
#include "queries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto result = quorvane::gui::decode_query_body(quorvane::gui::QueryBody::NewsList, as_text(data, size));
  if (result) require_json(*result.value);
  return 0;
}
