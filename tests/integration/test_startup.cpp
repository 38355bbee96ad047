// The back end's start against the local alert server: settings, cache, the four tasks, and shutdown.

#include <gtest/gtest.h>

#include <fstream>

#include "alert_cache.hpp"
#include "logging.hpp"
#include "startup.hpp"
#include "support.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
using test::AlertServer;
using test::wait_until;

namespace {

// Stands in for the real key storage: the read finds no key and the write reports success without
// keeping anything, so a key saved on the machine cannot change what these tests see.
gui::KeyStore no_keys() {
  return {[] { return std::optional<std::string>(); }, [](std::string_view) { return true; }};
}

// Reads the whole file in one go. A file that cannot be opened gives an empty string rather than
// an error, so the caller's parser has to report the failure.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(Startup, NoSettingsFileUsesDefaultsAndLogsIt) {
  test::TempDir home;
  // Has to be set before start_backend, which derives the settings and cache paths from it. The
  // cfg directory is not created here, so there is no settings file to find.
  test::ScopedEnv xdg("XDG_CONFIG_HOME", (home.path() / "cfg").string());
  test::TestRuntime runtime(2);
  auto app = std::make_shared<test::RecordingEmitter>();
  logging::Capture capture;
  gui::StartupOverrides o;
  o.keys = no_keys();
  auto backend = gui::start_backend(runtime.executor(), app, o);
  // Checked without waiting, so this line has to be logged before start_backend returns; the same
  // holds for the pattern and news lines below.
  EXPECT_TRUE(capture.contains("No saved settings found, using built-in defaults. Configure WebSocket URL in Settings."));
  EXPECT_FALSE(capture.contains("Loaded saved settings from"));
  EXPECT_EQ(backend.state->cache_path, home.path() / "cfg" / "alert-monitor-gui" / "alert_cache.json");
  EXPECT_EQ(backend.state->settings->read(), gui::RuntimeSettings::defaults());
  std::string host(gui::default_server_host());
  EXPECT_TRUE(capture.contains("Starting pattern WebSocket consumer: wss://" + host + "/api/ws/patterns"));
  EXPECT_TRUE(capture.contains("Starting news WebSocket consumer: wss://" + host + "/api/ws/news"));
  // The supervisor logs this from its own task once it runs.
  EXPECT_TRUE(wait_until([&] { return capture.contains("Starting WebSocket consumer: wss://" + host + "/api/ws/alerts"); }));
  EXPECT_TRUE(gui::shutdown_and_wait(backend, 10s));
}

TEST(Startup, CorruptSettingsFileLogsBothLinesInOrder) {
  test::TempDir home;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", home.path().string());
  std::filesystem::create_directories(home.path() / "alert-monitor-gui");
  auto settings_file = home.path() / "alert-monitor-gui" / "settings.json";
  // The temporary stream closes at the end of this statement, so the broken text is on disk before
  // the back end starts.
  std::ofstream(settings_file) << "{not json";
  test::TestRuntime runtime(2);
  logging::Capture capture;
  gui::StartupOverrides o;
  o.keys = no_keys();
  auto backend = gui::start_backend(runtime.executor(), std::make_shared<test::RecordingEmitter>(), o);
  auto lines = capture.lines();
  // lines.size() means "not found". If the first message is missing, none stays at the size and
  // cannot be less than loaded; if the second is missing, the check against lines.size() fails.
  std::size_t none = lines.size(), loaded = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("No saved settings found") != std::string::npos) none = i;
    if (lines[i].find("Loaded saved settings from Some(\"" + settings_file.string() + "\")") != std::string::npos)
      loaded = i;
  }
  EXPECT_LT(none, loaded);
  EXPECT_LT(loaded, lines.size());
  EXPECT_TRUE(gui::shutdown_and_wait(backend, 10s));
}

TEST(Startup, AlertsFlowIntoTheCacheAndComeBackAfterARestart) {
  // The zero rates leave the burst requested below as the source of alerts. The key holds a space,
  // & and #, which have to be escaped to survive in a URL.
  AlertServer server({"--alert-rate", "0", "--news-rate", "0", "--pattern-rate", "0", "--quiet", "--api-key",
                      "key with space&#"});
  test::TempDir dir;
  auto s = gui::RuntimeSettings::defaults();
  s.api_url = server.http_base();
  s.api_key = "key with space&#";
  s.audio_alerts = false;
  gui::StartupOverrides o;
  o.settings = s;
  o.cache_path = dir.path() / "alert_cache.json";
  // Lives outside the block because the restart below is compared with what the first run emitted.
  std::vector<std::string> emitted;
  {
    test::TestRuntime runtime(2);
    auto app = std::make_shared<test::RecordingEmitter>();
    logging::Capture capture;
    auto backend = gui::start_backend(runtime.executor(), app, o);
    // The burst goes to sessions that are already open, so wait for the connections before asking
    // for it.
    ASSERT_TRUE(wait_until([&] {
      return backend.state->connected->get() && backend.state->news_connected->get() &&
             backend.state->pattern_connected->get();
    }));
    // The alert stream interleaves news summaries with the alerts: 400 messages carry well over 250 alerts.
    server.request("POST", "/control/emit?stream=alerts&count=400");
    ASSERT_TRUE(app->wait_count("new-alert", 250));
    // About 5 seconds after the burst the file holds the newest 100, newest first.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(*o.cache_path); }, 20s));
    std::string mismatch = "not compared yet";
    // Alerts may still arrive after the 250th and the file may be an older write, so each try
    // rebuilds the emitted list and reads the file again.
    bool matches = wait_until(
        [&] {
          emitted.clear();
          for (auto& e : app->named("new-alert")) emitted.push_back(e.payload);
          auto cached = core::parse_alert_rows_array(read_text(*o.cache_path));
          // The comma stores the reason and then returns false, so the last failed try explains a
          // timeout.
          if (!cached.value) return mismatch = cached.error, false;
          if (cached.value->size() != 100u) return mismatch = "size " + std::to_string(cached.value->size()), false;
          // The file runs newest first and emitted oldest first. With 300 alerts, row 0 matches
          // index 299 and row 99 matches index 200; the 250 awaited above keep the index from
          // going below zero.
          for (std::size_t i = 0; i < 100; ++i)
            if (core::alert_row_to_json((*cached.value)[i]) != emitted[emitted.size() - 1 - i])
              return mismatch = "row " + std::to_string(i), false;
          return true;
        },
        20s);
    ASSERT_TRUE(matches) << mismatch;
    EXPECT_TRUE(gui::shutdown_and_wait(backend, 10s));
    EXPECT_TRUE(capture.contains("Alert cache writer: final flush on shutdown"));
    // The key must not reach the log. Looking for its plain beginning also catches a line that
    // carries only part of it.
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find("key with space"), std::string::npos) << line;
  }
  // Restart: the list holds those 100, and get_alerts returns them newest first.
  test::TestRuntime runtime(2);
  logging::Capture capture;
  // The cache path in o is unchanged, which is how the second start finds the first run's file.
  o.settings->api_url = "http://127.0.0.1:1";  // no server needed now
  auto backend = gui::start_backend(runtime.executor(), std::make_shared<test::RecordingEmitter>(), o);
  EXPECT_TRUE(capture.contains("Loaded 100 cached alerts from \"" + o.cache_path->string() + "\""));
  auto list = gui::get_alerts(*backend.state->alerts);
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(core::alert_row_to_json(list.front()), emitted.back());
  EXPECT_EQ(core::alert_row_to_json(list.back()), emitted[emitted.size() - 100]);
  EXPECT_TRUE(gui::shutdown_and_wait(backend, 10s));
}
