// quorvane Monitor: the program entry.

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "commands.hpp"
#include "glib_log.hpp"
#include "logging.hpp"
#include "shell/renderer_check.hpp"
#include "shell/runtime.hpp"
#include "shell/shell.hpp"
#include "shell/startup_trace.hpp"
#include "startup.hpp"

namespace {

using namespace quorvane;

// One worker runs every task and command of the runtime (blocking calls have their own threads below).
// With two, each hand-off between the alert consumer and the supervisor woke the idle worker: a burst
// cost three times the processor time per alert and ran at half the rate.
constexpr unsigned kWorkerThreads = 1;
// Threads for blocking calls of commands (HTTP queries, the URL opener).
constexpr unsigned kBlockingThreads = 4;
// Once the window has closed: how long the cache writer gets for its last write, and then how long the
// other tasks get to end.
constexpr std::chrono::milliseconds kCacheFlushLimit{2000};
constexpr std::chrono::milliseconds kTaskEndLimit{500};

}  // namespace

int main() {
  gui::shell::startup_mark("main");
  gui::shell::prepare_process_environment();
  try {
    logging::init_from_env();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal: the logger could not be installed: %s\n", e.what());
    return 1;
  }
  // From here on, what GLib, GTK and WebKit log goes to the same logger.
  gui::route_glib_logs();
  auto log = logging::get("quorvane::gui");
  log->info("Starting Alert Monitor GUI v2 - WebSocket mode");
  // Before GTK starts its threads and before the first web view reads the renderer switches.
  gui::shell::choose_renderer();
  // Without a display GTK would end the process itself, with a message of its own.
  if (auto error = gui::shell::open_display()) {
    log->error("fatal: the application could not be run: {}", *error);
    return 1;
  }

  gui::shell::Runtime runtime(kWorkerThreads, kBlockingThreads);
  int status = 0;
  gui::Backend backend;
  auto setup = [&backend](gui::shell::Shell& shell) {
    backend = gui::start_backend(shell.executor(), shell.emitter(), {}, shell.desktop_notifier());
    shell.set_state(backend.state);
    shell.set_window_title("quorvane Monitor v" + std::string(gui::version_text()));
  };
  {
    gui::shell::Shell shell(
        runtime.executor(), [&runtime](std::function<void()> job) { runtime.run_blocking(std::move(job)); },
        gui::make_command_registry(), setup);
    status = shell.run();
    if (status != 0) log->error("fatal: the application could not be run (status {})", status);
  }
  // The window is gone: stop the tasks and let the cache writer save the list one last time.
  if (backend.state && !gui::shutdown_and_wait(backend, kCacheFlushLimit)) {
    log->warn("The alert cache was not written before the time limit");
  }
  if (!runtime.shutdown(kTaskEndLimit)) log->warn("Background tasks did not end in time; stopping them");
  return status;
}
