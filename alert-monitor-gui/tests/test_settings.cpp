// The settings record: JSON form, the settings file, the legacy migrations and atomic saving.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "logging.hpp"
#include "settings.hpp"

namespace quorvane::gui {
namespace {

namespace fs = std::filesystem;

// Sets or clears one environment variable for a scope.
class ScopedEnv {
 public:
  // The old value is copied into a std::string before the change, because a later setenv may
  // invalidate the buffer that getenv returned. A null value means "unset", which is not the same
  // as setting an empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Puts back what the constructor found. An empty saved_ means the variable did not exist, so it
  // is unset again rather than left as an empty string.
  ~ScopedEnv() {
    if (saved_)
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A fake secret store that records what it was given.
struct FakeKeys {
  // The key that the fake hands back on loading; nullopt stands for a store without a key, while
  // an empty string is a key that is present.
  std::optional<std::string> held;
  // When false, loading gives nullopt even if held is set, and storing returns false without
  // recording anything.
  bool working = true;
  // Accepted keys in call order, so a test can also prove that nothing was stored.
  std::vector<std::string> stored;

  // Both lambdas capture this, so the FakeKeys object must outlive the KeyStore made from it and
  // must not move while that is in use.
  KeyStore store() {
    return KeyStore{[this] { return working ? held : std::nullopt; },
                    [this](std::string_view key) {
                      if (!working) return false;
                      stored.emplace_back(key);
                      held = std::string(key);
                      return true;
                    }};
  }
};

// Every test gets its own configuration directory.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/settings-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    xdg_.emplace("XDG_CONFIG_HOME", root_.c_str());
  }
  void TearDown() override {
    xdg_.reset();
    fs::remove_all(root_);
  }

  // Has to agree with what config_dir() derives from XDG_CONFIG_HOME, since tests write here
  // directly and then let load() find the file by itself.
  fs::path dir() const { return root_ / "alert-monitor-gui"; }
  fs::path file() const { return dir() / "settings.json"; }
  void write_file(const std::string& text) {
    fs::create_directories(dir());
    // The stream is a temporary that is flushed and closed at the end of this statement, so a
    // load() on the next line sees the whole text.
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read_file() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The iterator's order is unspecified; callers compare against a single name, so it does not
  // matter to them. Any leftover temporary file would show up as an extra entry.
  std::vector<std::string> dir_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename().string());
    return names;
  }

  fs::path root_;
  // Optional because the override can only start once SetUp knows the name of the new folder.
  std::optional<ScopedEnv> xdg_;
};

// The exact bytes of a saved default file: two-space indent, fixed key order and no newline at the
// end. The raw string is interrupted once so that the compile-time host name joins in by literal
// concatenation.
const std::string kDefaultsFile = R"({
  "websocket_url": "",
  "api_key": null,
  "min_tier": "C",
  "max_alerts": 1000,
  "audio_alerts": true,
  "show_hod_break": true,
  "show_lod_break": true,
  "show_volume_accel": true,
  "show_top_reversal": true,
  "show_bottom_reversal": true,
  "show_squeeze": true,
  "show_micro_squeeze": true,
  "show_open_momentum": true,
  "show_fade_entry": true,
  "show_hod_reversal": true,
  "show_lod_bounce": true,
  "show_tier_a": true,
  "show_tier_b": true,
  "show_tier_c": true,
  "float_color_scheme": "green-cyan-red",
  "volume_color_scheme": "orange-magenta",
  "alert_sound": "beep",
  "sound_volume": 30,
  "api_url": null,
  "bottom_panes_height": null,
  "pattern_pane_ratio": null,
  "filter_news_by_symbol": true,
  "filter_patterns_by_symbol": true,
  "max_float_filter": 0,
  "startup_alerts_limit": 50,
  "startup_news_limit": 20,
  "protocol": "ws",
  "quic_url": "quic://)" QUORVANE_DEFAULT_SERVER_HOST R"(:4433",
  "desktop_notifications": true
})";

TEST_F(SettingsFile, DefaultsAreWrittenExactly) {
  RuntimeSettings defaults = RuntimeSettings::defaults();
  EXPECT_EQ(defaults.quic_url, default_quic_url());
  EXPECT_EQ(defaults.api_url_or_default(), "https://" QUORVANE_DEFAULT_SERVER_HOST);
  EXPECT_FALSE(defaults.api_key);

  // Has to exist before save() runs, or the log line checked below would not be captured.
  logging::Capture capture;
  // save() returns an optional error text, so nullopt is the success case.
  ASSERT_EQ(defaults.save(), std::nullopt);
  EXPECT_EQ(read_file(), kDefaultsFile);
  EXPECT_TRUE(capture.contains("Settings saved to \"" + file().string() + "\""))
      << testing::PrintToString(capture.lines());
  EXPECT_EQ(dir_entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFile, SaveAndLoadRoundTripWithoutTheKey) {
  RuntimeSettings s;
  s.websocket_url = "wss://old.example/api/ws/alerts";
  s.api_key = "secret-key";
  s.min_tier = "B";
  // The largest unsigned 64-bit value. Passing it through a double would round it up to 2^64, so
  // the round trip shows that integers keep full precision. The values 255 and 4294967295 below
  // are the 8-bit and 32-bit maxima.
  s.max_alerts = 18446744073709551615ull;
  s.audio_alerts = false;
  s.show_squeeze = false;
  s.show_tier_c = false;
  s.alert_sound = "chime";
  s.sound_volume = 255;
  s.api_url = "http://127.0.0.1:8080";
  s.bottom_panes_height = 4294967295u;
  // 0.35 has no exact float form; widened to double it would print as 0.3499999940395355. The
  // check below expects the short float form, 0.35.
  s.pattern_pane_ratio = 0.35f;
  s.filter_news_by_symbol = false;
  s.max_float_filter = -20'000'000;
  s.startup_alerts_limit = 0;
  s.protocol = "quic";
  s.quic_url = "quic://127.0.0.1:4433";
  s.desktop_notifications = false;

  ASSERT_EQ(s.save(), std::nullopt);
  std::string text = read_file();
  // The match runs to the closing brace, which pins desktop_notifications as the last key.
  EXPECT_NE(text.find("\"quic_url\": \"quic://127.0.0.1:4433\",\n  \"desktop_notifications\": false\n}"),
            std::string::npos)
      << text;
  // The record holds a websocket_url and a key, yet save() writes an empty string and null in
  // their places.
  EXPECT_NE(text.find(R"("websocket_url": "",)"), std::string::npos);
  EXPECT_NE(text.find(R"("api_key": null,)"), std::string::npos);
  EXPECT_EQ(text.find("secret-key"), std::string::npos);
  EXPECT_NE(text.find(R"("pattern_pane_ratio": 0.35,)"), std::string::npos);

  FakeKeys keys;
  keys.held = "from-store";
  auto loaded = RuntimeSettings::load(keys.store());
  ASSERT_TRUE(loaded);
  // The loaded record differs from the saved one in just the two fields that save() blanks: the
  // URL stays empty, and the key comes from the store.
  RuntimeSettings expected = s;
  expected.websocket_url = "";
  expected.api_key = "from-store";
  EXPECT_EQ(*loaded, expected);
  // The file's key is null, so there is nothing to move and load() must not write to the store.
  EXPECT_TRUE(keys.stored.empty());

  // Saving again replaces the file whole and leaves no temporary file behind.
  expected.min_tier = "A";
  ASSERT_EQ(expected.save(), std::nullopt);
  EXPECT_EQ(RuntimeSettings::load(keys.store())->min_tier, "A");
  EXPECT_EQ(dir_entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFile, MinimalFileTakesAbsentValues) {
  // Holds only the three required keys plus an unknown one with a nested value, which has to be
  // skipped rather than rejected.
  write_file(R"({"min_tier":"B","max_alerts":500,"audio_alerts":false,"future_key":{"a":[1]}})");
  FakeKeys keys;
  auto loaded = RuntimeSettings::load(keys.store());
  ASSERT_TRUE(loaded);
  RuntimeSettings expected;
  expected.min_tier = "B";
  expected.max_alerts = 500;
  expected.audio_alerts = false;
  EXPECT_EQ(*loaded, expected);
  EXPECT_EQ(loaded->protocol, "ws");
  EXPECT_EQ(loaded->sound_volume, 30);
  EXPECT_TRUE(loaded->desktop_notifications);
}

TEST_F(SettingsFile, DesktopNotificationsKeyIsOptionalAndKeptWhenGiven) {
  // A file of the 33 keys written before the setting existed reads as notifications on; saving adds the key at
  // the end and keeps the others as they were.
  std::string older = kDefaultsFile;
  const std::string added = ",\n  \"desktop_notifications\": true";
  // The leading comma is erased along with the key; otherwise the object would end in a trailing
  // comma and fail to parse for the wrong reason.
  older.erase(older.find(added), added.size());
  write_file(older);
  FakeKeys keys;
  auto loaded = RuntimeSettings::load(keys.store());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->desktop_notifications);
  ASSERT_EQ(loaded->save(), std::nullopt);
  EXPECT_EQ(read_file(), kDefaultsFile);

  const std::string base = R"("min_tier":"C","max_alerts":10,"audio_alerts":true)";
  write_file("{" + base + R"(,"desktop_notifications":false})");
  ASSERT_TRUE(RuntimeSettings::load(keys.store()));
  EXPECT_FALSE(RuntimeSettings::load(keys.store())->desktop_notifications);
  // Optional here means the key may be absent, not that it may be null. A wrong type or a repeated
  // key also rejects the whole file instead of falling back to the default.
  for (const char* bad : {R"(,"desktop_notifications":null})", R"(,"desktop_notifications":"no"})",
                          R"(,"desktop_notifications":true,"desktop_notifications":false})"}) {
    write_file("{" + base + bad);
    EXPECT_FALSE(RuntimeSettings::load(keys.store())) << bad;
  }
}

TEST_F(SettingsFile, InvalidFilesYieldNothingAndStayUntouched) {
  const std::string base = R"("min_tier":"C","max_alerts":10,"audio_alerts":true)";
  // One defect per text: numbers out of range or of the wrong kind, each required key missing in
  // turn, a repeated key, null or a wrong type in a field, content after the object, truncation,
  // and input that is no object. For example, sound_volume 300 fails where 255 passes in the
  // round-trip test.
  const std::string cases[] = {
      "{" + base + R"(,"sound_volume":300})",
      R"({"min_tier":"C","max_alerts":-1,"audio_alerts":true})",
      R"({"min_tier":"C","max_alerts":1.5,"audio_alerts":true})",
      R"({"max_alerts":10,"audio_alerts":true})",
      R"({"min_tier":"C","audio_alerts":true})",
      R"({"min_tier":"C","max_alerts":10})",
      "{" + base + R"(,"min_tier":"A"})",
      "{" + base + R"(,"show_squeeze":null})",
      "{" + base + R"(,"protocol":null})",
      "{" + base + R"(,"bottom_panes_height":-3})",
      "{" + base + R"(,"pattern_pane_ratio":"wide"})",
      "{" + base + "} {}",
      "{" + base + "}\n,",
      "{" + base,
      "not json",
      "",
      "[]",
  };
  FakeKeys keys;
  // The store does offer a key, so a rejected file is shown to yield nothing even then.
  keys.held = "k";
  for (const auto& text : cases) {
    write_file(text);
    EXPECT_FALSE(RuntimeSettings::load(keys.store())) << text;
    // load() must not rewrite, reset or delete a file that it cannot read.
    EXPECT_EQ(read_file(), text);
  }
  // A missing file also gives an empty result rather than a default record; choosing the defaults
  // is left to the caller.
  fs::remove(file());
  EXPECT_FALSE(RuntimeSettings::load(keys.store()));
  // Optional fields accept null, trailing white space is fine.
  write_file("{" + base +
             R"(,"api_url":null,"api_key":null,"pattern_pane_ratio":null,"bottom_panes_height":null}  )"
             "\n");
  EXPECT_TRUE(RuntimeSettings::load(keys.store()));
}

// The pairs fix the rewriting rules. Each ws or wss scheme in the text is replaced, even one
// inside a query string. The /api/ws/alerts suffix is removed repeatedly, so a doubled suffix
// vanishes completely, but a trailing slash stops the match and the path stays.
TEST(SettingsMigration, WebsocketUrlBecomesApiUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://alerts.example.com/api/ws/alerts", "https://alerts.example.com"},
      {"ws://10.0.0.5:8080/api/ws/alerts", "http://10.0.0.5:8080"},
      {"wss://alerts.example.com/stream", "https://alerts.example.com/stream"},
      {"wss://h.example/api/ws/alerts/api/ws/alerts", "https://h.example"},
      {"/api/ws/alerts/api/ws/alerts", ""},
      {"ws://a/x?u=ws://b", "http://a/x?u=http://b"},
      {"wss://h.example/api/ws/alerts/", "https://h.example/api/ws/alerts/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(migrate_websocket_url(in), out) << in;
}

TEST_F(SettingsFile, LegacyUrlIsMigratedInMemoryOnly) {
  const std::string legacy =
      R"({"websocket_url":"wss://h.example/api/ws/alerts","min_tier":"C","max_alerts":1000,"audio_alerts":true})";
  write_file(legacy);
  FakeKeys keys;
  logging::Capture capture;
  auto loaded = RuntimeSettings::load(keys.store());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->api_url, "https://h.example");
  // The old URL stays in the loaded record; it disappears from the file only when the record is
  // saved.
  EXPECT_EQ(loaded->websocket_url, "wss://h.example/api/ws/alerts");
  EXPECT_TRUE(capture.contains("Migrating legacy websocket_url to api_url: https://h.example"));
  EXPECT_EQ(read_file(), legacy);

  const std::string with_api_url =
      R"({"websocket_url":"wss://h.example/api/ws/alerts","api_url":"https://new.example","min_tier":"C",)"
      R"("max_alerts":1000,"audio_alerts":true})";
  write_file(with_api_url);
  loaded = RuntimeSettings::load(keys.store());
  ASSERT_TRUE(loaded);
  // An api_url that is already present wins, and the old URL is then not used to derive one.
  EXPECT_EQ(loaded->api_url, "https://new.example");
}

TEST_F(SettingsFile, LegacyKeyMovesToTheStoreOnlyWhenStoringWorks) {
  const std::string legacy =
      R"({"api_key":"clear-key","min_tier":"C","max_alerts":1000,"audio_alerts":true})";

  FakeKeys broken;
  // The store refuses the key, so the file must keep it: clearing it here would destroy the only
  // copy. The loaded record carries no key in this case.
  broken.working = false;
  write_file(legacy);
  auto loaded = RuntimeSettings::load(broken.store());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->api_key);
  EXPECT_EQ(read_file(), legacy);

  FakeKeys keys;
  // Reads the same file that the failed attempt left behind, so a migration that could not finish
  // is tried again at the next load.
  loaded = RuntimeSettings::load(keys.store());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(keys.stored, std::vector<std::string>{"clear-key"});
  EXPECT_EQ(loaded->api_key, "clear-key");
  std::string text = read_file();
  // Once the store has accepted the key, load() itself rewrites the file with null in its place.
  EXPECT_EQ(text.find("clear-key"), std::string::npos);
  EXPECT_NE(text.find(R"("api_key": null)"), std::string::npos);

  // An empty key in the file is not stored, and the store's key (also an empty one) wins.
  write_file(R"({"api_key":"","min_tier":"C","max_alerts":1000,"audio_alerts":true})");
  FakeKeys empty;
  // An empty string differs from nullopt: the store does hold a key, so the record gets "" rather
  // than no key.
  empty.held = "";
  loaded = RuntimeSettings::load(empty.store());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(empty.stored.empty());
  EXPECT_EQ(loaded->api_key, "");
}

TEST_F(SettingsFile, SaveFailureIsReported) {
  // A regular file stands where the configuration root should be, so no folder can be created
  // below it and save() fails before writing any settings.
  std::ofstream(root_ / "blocker") << "x";
  ScopedEnv xdg("XDG_CONFIG_HOME", (root_ / "blocker").c_str());
  auto error = RuntimeSettings::defaults().save();
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());

  // A failing rename (the target is a non-empty folder) removes its temporary file again.
  xdg_.reset();
  xdg_.emplace("XDG_CONFIG_HOME", root_.c_str());
  fs::create_directories(file() / "inner");
  error = RuntimeSettings::defaults().save();
  xdg_.reset();
  ASSERT_TRUE(error);
  // The one entry is the blocking folder itself, which bears the target's name; a temporary file
  // left behind would be a second entry.
  EXPECT_EQ(dir_entries(), std::vector<std::string>{"settings.json"});
  EXPECT_TRUE(fs::is_directory(file() / "inner"));
}

TEST(ConfigDir, FollowsXdgThenHome) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/srv/conf");
    EXPECT_EQ(config_dir(), fs::path("/srv/conf/alert-monitor-gui"));
    EXPECT_EQ(RuntimeSettings::settings_path(), fs::path("/srv/conf/alert-monitor-gui/settings.json"));
  }
  // A relative, an empty and an unset XDG_CONFIG_HOME all fall back to HOME. The cast gives the
  // list a single element type, because a bare nullptr would stop its deduction.
  for (const char* xdg_value : {"relative/conf", "", static_cast<const char*>(nullptr)}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", xdg_value);
    ScopedEnv home("HOME", "/home/trader");
    EXPECT_EQ(config_dir(), fs::path("/home/trader/.config/alert-monitor-gui"))
        << (xdg_value ? xdg_value : "unset");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  auto from_user_db = config_dir();  // the user database's home directory
  ASSERT_TRUE(from_user_db);
  // This path depends on the account running the test, so only its form and its last component are
  // checked.
  EXPECT_TRUE(from_user_db->is_absolute());
  EXPECT_EQ(from_user_db->filename(), "alert-monitor-gui");
}

TEST(RuntimeSettingsJson, ApiUrlOrDefaultAndCompactForm) {
  RuntimeSettings s;
  // An empty string counts as a set value and is returned as it is; the default host is used only
  // when api_url holds nothing.
  s.api_url = "";
  EXPECT_EQ(s.api_url_or_default(), "");
  s.api_url = "http://127.0.0.1:9";
  EXPECT_EQ(s.api_url_or_default(), "http://127.0.0.1:9");

  s.api_key = "k";
  s.websocket_url = "ws://x";
  // JSON has no NaN, so the value is written as null.
  s.pattern_pane_ratio = std::numeric_limits<float>::quiet_NaN();
  // Unlike save(), to_json() keeps the key and the old URL, so its result holds the key in clear
  // text.
  std::string compact = s.to_json();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(compact.rfind(R"({"websocket_url":"ws://x","api_key":"k","min_tier":"C",)", 0), 0u) << compact;
  EXPECT_NE(compact.find(R"("pattern_pane_ratio":null)"), std::string::npos);
  auto back = parse_runtime_settings(compact);
  ASSERT_TRUE(back) << back.error;
  // Null reads back as an absent value. The NaN also has to go because it never equals itself, so
  // the comparison below would fail.
  s.pattern_pane_ratio.reset();
  EXPECT_EQ(*back.value, s);
}

}  // namespace
}  // namespace quorvane::gui
