#pragma once
// The commands the page can call: their names, argument extraction and handlers.
//
// The desktop shell hands every incoming call (name and JSON argument object) to
// `CommandRegistry::dispatch`. Arguments are extracted and checked there, on the calling
// thread, before any handler runs; the handler itself then runs as a coroutine on the
// runtime (or, for "get_version", is answered at once).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::gui {

class AppState;

// The outcome of one command: JSON text on success, a plain error text on failure.
struct CommandResult {
  bool ok = true;
  std::string text;

  static CommandResult json(std::string json_text) { return {true, std::move(json_text)}; }
  static CommandResult nothing() { return {true, "null"}; }
  static CommandResult error(std::string message) { return {false, std::move(message)}; }
};

// Window operations offered to handlers by the shell. `run_on_ui` may be called from any
// thread; the other members are called only from inside a function given to `run_on_ui`.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual void run_on_ui(std::function<void()> fn) = 0;
  // Each returns the shell's error text, or none on success.
  virtual std::optional<std::string> set_keep_above(bool enabled) = 0;
  virtual std::optional<std::string> close() = 0;
  virtual std::optional<std::string> show_inspector() = 0;
  // Asks the user where to save an export (the desktop's file chooser, modal to the window) and calls
  // `done` on the UI thread with the chosen path, or none when the user cancelled.
  virtual void choose_export_path(std::string suggested_name,
                                  std::function<void(std::optional<std::string>)> done) = 0;
};

// What every handler may reach. `state` is set once by the setup step, before the page loads.
struct CommandServices {
  std::shared_ptr<AppState> state;
  std::shared_ptr<WindowHost> window;
  // The runtime the command coroutines run on.
  boost::asio::any_io_executor executor;
  // Runs a job that blocks (file and secret-store work, the URL opener) on threads of its own, so it
  // never stalls the runtime. HTTP queries do not use it: they wait on the runtime without a thread.
  // Safe from any thread.
  std::function<void(std::function<void()>)> run_blocking;
};

// A checked call, ready to run: either answered already, or a coroutine to start on the runtime.
struct PreparedCall {
  std::optional<CommandResult> immediate;
  std::function<boost::asio::awaitable<CommandResult>()> task;
};

class CommandRegistry {
 public:
  using Prepare = std::function<PreparedCall(std::string_view command, std::string_view args_json,
                                             const CommandServices& services)>;
  struct Entry {
    std::string name;
    Prepare prepare;
  };

  // Looks `name` up (exact match, table order) and extracts its arguments from `args_json`
  // (a JSON object; empty text counts as {}). None when no command has that name. A missing or
  // mistyped argument yields an immediate error naming the command and the key.
  std::optional<PreparedCall> dispatch(std::string_view name, std::string_view args_json,
                                       const CommandServices& services) const;

  void add(std::string name, Prepare prepare);
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The full command table of the program.
CommandRegistry make_command_registry();

// The error texts of the bridge itself.
std::string unknown_command_error(std::string_view name);

// Build version text, compiled in.
std::string_view version_text();

}  // namespace quorvane::gui
