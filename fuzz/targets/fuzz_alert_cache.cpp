// The alert cache file, read from disk as at start-up.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "alert_cache.hpp"
#include "common.hpp"
#include "formatter.hpp"

namespace {
std::filesystem::path cache_file() {
  // The process id gives fuzzer processes running side by side a file each; being static, the path
  // is built once.
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("quorvane-fuzz-cache-" + std::to_string(::getpid()) + ".json");
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    // The inner block destroys the stream, which flushes and closes the file before
    // load_alert_cache reads it.
    std::ofstream out(cache_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  for (const auto& kept : quorvane::gui::load_alert_cache(cache_file(), 100)) {
    std::string text;
    quorvane::gui::append_stored_json(text, kept);
    require_json(text);
  }
  // An abort in require_json skips this, leaving the rejected cache file on disk.
  std::filesystem::remove(cache_file());
  return 0;
}
