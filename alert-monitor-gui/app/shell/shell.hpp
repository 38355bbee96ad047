#pragma once
// The desktop shell: the GTK application, its one window "main" and the web view showing the page.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "emitter.hpp"
#include "notifications.hpp"

namespace quorvane::gui::shell {

inline constexpr std::string_view kApplicationId = "com.quorvane.alert-monitor";
inline constexpr std::string_view kProductName = "quorvane Monitor";

// Call first in main, before any thread starts: adjusts the environment that GTK and the web view read when
// they start.
void prepare_process_environment();

// Initialises GTK and opens the display (after prepare_process_environment). Nothing on success; the reason
// when there is no display to open, in which case nothing else may be started.
std::optional<std::string> open_display();

class Shell {
 public:
  // Runs once on the UI thread, after the window exists and before the page loads.
  using Setup = std::function<void(Shell&)>;

  using BlockingRunner = std::function<void(std::function<void()>)>;

  // `executor` runs the command coroutines and tasks; `run_blocking` takes the commands' blocking calls.
  Shell(boost::asio::any_io_executor executor, BlockingRunner run_blocking, CommandRegistry commands,
        Setup setup);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the event loop until the window closes; returns the process exit status.
  int run();

  // For the setup step (UI thread).
  void set_window_title(std::string_view title);
  void set_state(std::shared_ptr<AppState> state);
  std::shared_ptr<Emitter> emitter() const;
  // Shows tier A alerts on the desktop while the window is not focused.
  std::shared_ptr<DesktopNotifier> desktop_notifier() const;
  boost::asio::any_io_executor executor() const;

  // The registered state (after the event loop has ended, for the shutdown).
  std::shared_ptr<AppState> state() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::gui::shell
