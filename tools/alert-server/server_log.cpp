/*
 * Every caller shares one logger, built on the first call, that writes timestamped lines to
 * standard error and flushes from info level up.
 */
#include "server_log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

namespace quorvane::server {

spdlog::logger& log() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("alert-server", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ alert-server: %v");
    l->flush_on(spdlog::level::info);
    return l;
  }();
  return *logger;
}

}  // namespace quorvane::server
