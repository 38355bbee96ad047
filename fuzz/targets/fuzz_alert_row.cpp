// One alert row as the server sends it, and an array of rows.
#include "common.hpp"
#include "formatter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = as_text(data, size);
  if (auto row = quorvane::core::parse_alert_row(text)) require_json(quorvane::core::alert_row_to_json(*row.value));
  if (auto rows = quorvane::core::parse_alert_rows_array(text))
    for (const auto& row : *rows.value) require_json(quorvane::core::alert_row_to_json(row));
  return 0;
}
