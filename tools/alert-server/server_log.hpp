#pragma once
// The server's own log on standard error (standard output carries only the LISTENING line).

#include <spdlog/spdlog.h>

namespace quorvane::server {

spdlog::logger& log();

}  // namespace quorvane::server
