/*
 * Checks the logging module from outside, through the text that reaches standard output and
 * through the in-memory Capture object. Tests of console output run their logging inside
 * capture_stdout, which swaps file descriptor 1 for a temporary file and hands back the text for
 * substring searches. Captured lines are read straight from a Capture, whose lifetime decides what
 * is recorded. The NO_COLOR variable belongs to the whole process, so the test that changes it
 * also removes it at the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "logging.hpp"

namespace ql = quorvane::logging;

namespace {

// Runs `fn` with standard output redirected to a temporary file and returns what was written.
template <typename Fn>
std::string capture_stdout(Fn fn) {
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/quorvane-logging-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // Text buffered before the swap must leave now, or it would end up in the temporary file.
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  fn();
  // The second flush must come while descriptor 1 is still the file; after the restore, buffered
  // output of `fn` would go to the real standard output and be missing from the result.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  return ss.str();
}

struct NoColorCase {
  // nullopt means the variable is unset, which is kept apart from being set to the empty string.
  std::optional<const char*> value;
  bool escapes;
};

}  // namespace

TEST(Logging, NoColorDecidesEscapes) {
  // Unset and empty both keep colours. A non-empty value turns them off whatever it says, so "0"
  // disables them just as "1" does.
  const NoColorCase cases[] = {{std::nullopt, true}, {"", true}, {"1", false}, {"0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? *c.value : "(unset)");
    if (c.value)
      setenv("NO_COLOR", *c.value, 1);
    else
      unsetenv("NO_COLOR");
    std::string out = capture_stdout([] {
      ql::init_from_env();
      ql::get("quorvane::test")->info("colour check {}", 42);
    });
    // The level is searched for apart from the rest of the line because colour escapes may stand
    // between the two.
    EXPECT_NE(out.find("INFO"), std::string::npos) << out;
    EXPECT_NE(out.find(" quorvane::test: colour check 42\n"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.escapes) << out;
  }
  unsetenv("NO_COLOR");
}

TEST(Logging, StdoutThresholdIsInfoAndLevelNamesAreUpperCase) {
  std::string out = capture_stdout([] {
    ql::init(false);
    auto lg = ql::get("quorvane::levels");
    lg->debug("hidden debug");
    lg->trace("hidden trace");
    lg->info("shown info");
    lg->warn("shown warn");
    lg->error("shown error");
  });
  EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
  EXPECT_NE(out.find(" INFO quorvane::levels: shown info\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" WARN quorvane::levels: shown warn\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR quorvane::levels: shown error\n"), std::string::npos) << out;
}

TEST(Logging, LoggersAreCachedPerTarget) {
  // Compares the returned handles, so equality means the same logger and not just the same name.
  EXPECT_EQ(ql::get("quorvane::a"), ql::get("quorvane::a"));
  EXPECT_NE(ql::get("quorvane::a"), ql::get("quorvane::b"));
}

TEST(Logging, CaptureRecordsEveryLevelWhileAliveOnly) {
  ql::init(true);
  auto lg = ql::get("quorvane::capture");
  std::string out = capture_stdout([&] {
    ql::Capture cap;
    lg->debug("debug {}", 1);
    lg->trace("trace {}", 2);
    lg->warn("warn {}", 3);
    auto lines = cap.lines();
    // A failed ASSERT returns from the lambda only, but that is enough to protect the indexing
    // below.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("DEBUG quorvane::capture: debug 1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("TRACE quorvane::capture: trace 2"), std::string::npos) << lines[1];
    EXPECT_TRUE(cap.contains("WARN quorvane::capture: warn 3"));
    EXPECT_EQ(lines[2].find('\x1b'), std::string::npos) << "captured lines carry no colour";
    EXPECT_FALSE(cap.contains("never logged"));
  });
  // Stdout keeps its INFO threshold while a capture is alive.
  EXPECT_EQ(out.find("debug 1"), std::string::npos);
  EXPECT_NE(out.find("warn 3"), std::string::npos);
  EXPECT_FALSE(lg->should_log(spdlog::level::debug)) << "threshold restored after the capture ends";

  ql::Capture later;
  EXPECT_FALSE(later.contains("debug 1"));
}

TEST(Logging, CaptureIsThreadSafe) {
  ql::Capture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      auto lg = ql::get("quorvane::thread" + std::to_string(t));
      for (int i = 0; i < 200; ++i) lg->debug("line {} {}", t, i);
    });
  for (auto& th : threads) th.join();
  // Four threads with 200 lines each give 800, so a single lost or doubled line fails the test.
  EXPECT_EQ(cap.lines().size(), 800u);
  EXPECT_TRUE(cap.contains("quorvane::thread3: line 3 199"));
}
