/*
 * Writes start-up moments to standard error in test builds, with the environment switch read once
 * and checked before each mark.
 */
#include "startup_trace.hpp"

#ifdef QUORVANE_TEST_BUILD

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace quorvane::gui::shell {

bool startup_trace_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("QUORVANE_STARTUP_TRACE");
    return v && *v;
  }();
  return enabled;
}

void startup_mark(const char* what, const char* detail) {
  if (!startup_trace_enabled()) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The nanoseconds are cut to six-digit microseconds: 5,000,000 ns is printed as .005000.
  std::fprintf(stderr, "startup-trace %lld.%06ld %s%s%s\n", static_cast<long long>(now.tv_sec),
               now.tv_nsec / 1000, what, detail ? " " : "", detail ? detail : "");
}

}  // namespace quorvane::gui::shell

#endif
