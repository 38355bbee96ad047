#pragma once
// Start-up moments for the start-up benchmark (bench/shell/startup.py). Test builds only, and only with
// QUORVANE_STARTUP_TRACE set to a non-empty value: each moment is written to standard error as
// "startup-trace <seconds since the epoch> <what>". Otherwise nothing is written.

namespace quorvane::gui::shell {

#ifdef QUORVANE_TEST_BUILD
bool startup_trace_enabled();
void startup_mark(const char* what, const char* detail = nullptr);
#else
inline bool startup_trace_enabled() { return false; }
inline void startup_mark(const char*, const char* = nullptr) {}
#endif

}  // namespace quorvane::gui::shell
