// A message of the alert stream.
#include "common.hpp"
#include "server_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quorvane::core::parse_server_message(as_text(data, size));
  return 0;
}
