#pragma once
// The process-wide logger: one standard-output sink shared by every target's logger.
//
// Lines read "<UTC time> <LEVEL> <target>: <message>"; levels are TRACE, DEBUG, INFO, WARN, ERROR and the
// threshold is INFO. `Capture` is for tests: while one is alive, every line of every level is recorded.

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::logging {

// Installs the stdout sink with colour unless NO_COLOR is set to a non-empty value.
void init_from_env();
// Installs the stdout sink with or without ANSI colour. May be called again to switch.
void init(bool color);
// The logger of one target (for example "quorvane::gui::queries"), created once and cached. All loggers
// share the same sinks. Usable before init: the first use installs the sink as init_from_env does.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Records every formatted line (without colour or line end) written while it is alive, DEBUG and TRACE
// included; the stdout threshold is unchanged. Several captures may be alive at once. Thread-safe.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace quorvane::logging
