#pragma once
// Shared by the fuzz targets. The decoders log each rejected input to standard output: the runner closes
// it (-close_fd_mask=1) so that logging does not slow the fuzzer down.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A decoder that accepted its input hands the page JSON text: it must be well-formed.
inline void require_json(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size()).get(root)) std::abort();
}
