// The settings file.
#include "common.hpp"
#include "settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Input that does not parse is skipped; parsed settings are written back and checked.
  if (auto s = quorvane::gui::parse_runtime_settings(as_text(data, size))) require_json(s.value->to_file_json());
  return 0;
}
