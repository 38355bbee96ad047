// One alert row as the server sends it, and an array of rows; the texts written back from them.
#include "common.hpp"
#include "formatter.hpp"

namespace {
// The row's text for the page is JSON, and the short form the alert list keeps reads back to it exactly.
void check(const quorvane::core::AlertRow& row) {
  auto texts = quorvane::core::alert_row_texts(row);
  require_json(texts.json);
  if (quorvane::core::alert_row_json(texts.shortened) != texts.json) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = as_text(data, size);
  if (auto row = quorvane::core::parse_alert_row(text)) check(*row.value);
  if (auto rows = quorvane::core::parse_alert_rows_array(text))
    for (const auto& row : *rows.value) check(row);
  return 0;
}
