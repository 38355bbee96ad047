// The command registry: names, argument checks before any handler runs, and the window commands.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <mutex>
#include <thread>

#include "commands.hpp"
#include "logging.hpp"

namespace quorvane::gui {
namespace {

// Threads that stand in for the UI thread and the blocking pool; joined before the io_context they post
// into is destroyed (a detached one could still be inside its post when the test ends).
class Threads {
 public:
  // The lock lets jobs be added from different threads, such as the test's and the one running the
  // io_context.
  void spawn(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(fn));
  }
  // Swaps the list out under the lock and joins without holding it, so a running job that calls
  // spawn does not deadlock. A thread added after the swap is not joined by this call.
  void join() {
    std::vector<std::thread> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(threads_);
    }
    for (auto& t : taken) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// Records the window operations; "UI thread" work runs on a thread of its own.
class FakeWindow final : public WindowHost {
 public:
  // Returns at once and leaves fn to another thread, so a command has to wait for its result as it
  // would with a real UI thread.
  void run_on_ui(std::function<void()> fn) override { threads.spawn(std::move(fn)); }
  Threads threads;
  // Like the other operations, records the call first and then returns the preset error; no error
  // means success.
  std::optional<std::string> set_keep_above(bool enabled) override {
    calls.push_back(enabled ? "keep_above(true)" : "keep_above(false)");
    return error;
  }
  std::optional<std::string> close() override {
    calls.push_back("close");
    return error;
  }
  std::optional<std::string> show_inspector() override {
    calls.push_back("inspector");
    return error;
  }
  void choose_export_path(std::string suggested_name,
                          std::function<void(std::optional<std::string>)> done) override {
    // Keeps the first seven and last four characters of the name, so the recorded text does not
    // depend on the date between them.
    calls.push_back("choose " + suggested_name.substr(0, 7) + "..." + suggested_name.substr(suggested_name.size() - 4));
    // Answers before returning, on the caller's own thread.
    done(export_path);
  }
  // Has no lock: the tests run one command at a time and read this after call() has returned.
  std::vector<std::string> calls;
  std::optional<std::string> error;
  std::optional<std::string> export_path;  // the file chooser's answer; none: cancelled
};

class Registry : public ::testing::Test {
 protected:
  // The runner thread starts last, once the services are filled in and all members exist.
  Registry() {
    services.window = window;
    services.executor = io.get_executor();
    services.run_blocking = [this](std::function<void()> job) { blocking.spawn(std::move(job)); };
    runner = std::thread([this] { io.run(); });
  }
  // The order matters. The helper threads finish first, while the io_context they post into is
  // still alive and running. Then the guard goes and the context stops, which lets run() return
  // and the runner be joined; destroying a joinable thread would end the process.
  ~Registry() override {
    window->threads.join();
    blocking.join();
    guard.reset();
    io.stop();
    runner.join();
  }

  // Runs a command to its answer: an immediate result is returned as it is, otherwise the task
  // runs on the io_context and this thread waits up to ten seconds. The texts in angle brackets
  // mark outcomes that did not come from the command itself.
  CommandResult call(std::string_view name, std::string_view args) {
    auto prepared = registry.dispatch(name, args, services);
    if (!prepared) return CommandResult::error("<not handled>");
    if (prepared->immediate) return *prepared->immediate;
    // Shared with the completion handler, which may still fire after a timeout has ended this
    // call.
    auto done = std::make_shared<std::promise<CommandResult>>();
    auto result = done->get_future();
    boost::asio::co_spawn(io, std::move(prepared->task), [done](std::exception_ptr e, CommandResult r) {
      done->set_value(e ? CommandResult::error("<exception>") : r);
    });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return CommandResult::error("<no answer>");
    }
    return result.get();
  }

  boost::asio::io_context io;
  // Keeps io.run() from returning while no command is pending; it is optional so that the
  // destructor can release it early.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
      boost::asio::make_work_guard(io)};
  std::thread runner;
  Threads blocking;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  CommandServices services;
  CommandRegistry registry = make_command_registry();
};

TEST_F(Registry, HoldsTheTwentyThreeCommandsInTableOrderThenTheExport) {
  const std::vector<std::string> expected = {
      "get_alerts", "get_connection_status", "get_pattern_connection_status", "get_news_connection_status",
      "clear_alerts", "set_always_on_top", "close_window", "open_devtools", "get_settings", "update_settings",
      "reconnect", "open_tradingview", "fetch_article_content", "fetch_news_for_symbols", "fetch_recent_news",
      "fetch_recent_alerts", "fetch_candles", "fetch_symbol_profile", "fetch_symbol_alerts", "fetch_symbol_news",
      "add_to_pattern_watchlist", "remove_from_pattern_watchlist", "get_version", "export_alerts"};
  std::vector<std::string> names;
  for (const auto& e : registry.entries()) names.push_back(e.name);
  // Compares the whole sequence, so a command that is added, removed or moved must be changed here
  // too.
  EXPECT_EQ(names, expected);
}

TEST_F(Registry, UnknownOrMiscasedNamesAreNotHandled) {
  // Lookup is exact: a shortened name, other letter case, a trailing space and the empty name all
  // find nothing.
  for (auto name : {"get_alert", "Get_Version", "get_version ", ""}) {
    EXPECT_FALSE(registry.dispatch(name, "{}", services).has_value()) << name;
  }
  EXPECT_NE(unknown_command_error("get_alert").find("get_alert"), std::string::npos);
}

TEST_F(Registry, GetVersionAnswersAtOnceWithTheBuildVersion) {
  // Empty argument text is accepted here, not rejected as bad JSON.
  auto prepared = registry.dispatch("get_version", "", services);
  ASSERT_TRUE(prepared && prepared->immediate);
  EXPECT_TRUE(prepared->immediate->ok);
  // The answer is JSON text, so the version comes with its quotes.
  EXPECT_EQ(prepared->immediate->text, "\"" QUORVANE_VERSION_TEXT "\"");
}

TEST_F(Registry, BadArgumentsAreRejectedBeforeTheHandlerRuns) {
  struct Case {
    const char* args;
    const char* must_contain;
  };
  // The first five cases lack a usable boolean under the exact key: missing, null, a string, a
  // number and a miscased key. The last two fail earlier, as an array and as JSON cut short.
  const Case cases[] = {
      {"{}", "`enabled`"},
      {R"({"enabled":null})", "`enabled`"},
      {R"({"enabled":"true"})", "`enabled`"},
      {R"({"enabled":1})", "`enabled`"},
      {R"({"Enabled":true})", "`enabled`"},
      {R"([true])", "object"},
      {R"({"enabled":tru)", "JSON"},
  };
  for (const auto& c : cases) {
    auto prepared = registry.dispatch("set_always_on_top", c.args, services);
    ASSERT_TRUE(prepared.has_value()) << c.args;
    // An immediate result means the call was answered during dispatch, without a task to run.
    ASSERT_TRUE(prepared->immediate.has_value()) << c.args;
    EXPECT_FALSE(prepared->immediate->ok) << c.args;
    EXPECT_NE(prepared->immediate->text.find("set_always_on_top"), std::string::npos) << prepared->immediate->text;
    EXPECT_NE(prepared->immediate->text.find(c.must_contain), std::string::npos) << prepared->immediate->text;
  }
  EXPECT_TRUE(window->calls.empty());
}

TEST_F(Registry, WindowCommandsReachTheWindowAndPassItsErrorsOn) {
  // Unknown keys such as "extra" are ignored, and a command without a result answers with JSON
  // null.
  EXPECT_EQ(call("set_always_on_top", R"({"enabled":true,"extra":[1,2]})").text, "null");
  EXPECT_EQ(call("set_always_on_top", R"({"enabled":false})").text, "null");
  EXPECT_EQ(call("close_window", "{}").text, "null");
  EXPECT_EQ((window->calls), (std::vector<std::string>{"keep_above(true)", "keep_above(false)", "close"}));

  // The fake still records the call, but its error text must come back unchanged as the command's
  // result.
  window->error = "the window is closed";
  auto r = call("close_window", "");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "the window is closed");
}

TEST_F(Registry, OpenDevtoolsLogsAroundOpeningTheInspector) {
  logging::Capture capture;
  auto r = call("open_devtools", "{}");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(window->calls, std::vector<std::string>{"inspector"});
  auto lines = capture.lines();
  // Gives the index of the first log line containing the text, or -1 if there is none.
  auto at = [&](std::string_view text) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
    }
    return -1L;
  };
  // Checked first because -1 would pass the comparison below; a missing second line fails there,
  // since no index is less than -1.
  ASSERT_GE(at("open_devtools command called"), 0);
  EXPECT_LT(at("open_devtools command called"), at("devtools opened"));
}

TEST_F(Registry, ExportAlertsWritesTheChosenFileAndReportsFailures) {
  const auto dir = std::filesystem::temp_directory_path() / ("export-cmd-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string args = R"({"columns":["Symbol","Price"],"rows":[["A,B","1.5"],["C","2"]]})";

  // Cancelled in the chooser: nothing written, not an error.
  EXPECT_EQ(call("export_alerts", args).text, R"({"saved":false})");
  EXPECT_EQ(window->calls, std::vector<std::string>{"choose alerts-....csv"});

  window->export_path = (dir / "out.csv").string();
  auto r = call("export_alerts", args);
  EXPECT_TRUE(r.ok) << r.text;
  // The count covers data rows without the header. The path is pasted in unescaped, so this
  // expects a temporary folder name without quotes or backslashes.
  EXPECT_EQ(r.text, R"({"saved":true,"path":")" + (dir / "out.csv").string() + R"(","rows":2})");
  std::ifstream in(dir / "out.csv", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "Symbol,Price\r\n\"A,B\",1.5\r\nC,2\r\n");

  // A folder that does not exist is reported, not answered as saved.
  window->export_path = (dir / "missing" / "out.csv").string();
  r = call("export_alerts", args);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Could not write " + (dir / "missing" / "out.csv").string() + ": No such file or directory");

  // Arguments are checked before the chooser opens.
  window->calls.clear();
  // In order: no rows, a cell that is a number, columns that are not an array, and a row that is
  // not an array.
  for (const char* bad : {R"({"columns":["A"]})", R"({"columns":["A"],"rows":[[1]]})", R"({"columns":"A","rows":[]})",
                          R"({"columns":["A"],"rows":["x"]})"}) {
    r = call("export_alerts", bad);
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_NE(r.text.find("command export_alerts"), std::string::npos) << r.text;
  }
  EXPECT_TRUE(window->calls.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::gui
