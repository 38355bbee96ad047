// Alert processing (tier filter, trimming, events) and the alert store's file and list operations.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "alert_cache.hpp"
#include "logging.hpp"
#include "supervisor.hpp"

namespace asio = boost::asio;
using namespace quorvane;
using gui::AlertList;
using gui::SharedSettings;
using types::QualityTier;

namespace {

// Runs alert rows through process_alert_row and the cache functions and checks what comes out: the
// list, the emitted events, the cache wake-up and the JSON on disk. The processing tests work in
// memory: this emitter records each event's name and payload under a mutex, and a fixture holds
// the settings, list and notifier handed to the call. The cache tests write, load and clear a real
// file in a per-process temporary folder. The last of them also runs the writer task on its own
// thread, so there the order of notify, run, shutdown and join matters.
struct Recorder : gui::Emitter {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;
  void emit(std::string_view e, std::string p) override {
    std::lock_guard l(m);
    events.emplace_back(std::string(e), std::move(p));
  }
  std::vector<std::string> names() {
    std::lock_guard l(m);
    std::vector<std::string> out;
    for (auto& [n, p] : events) out.push_back(n);
    return out;
  }
};

// Sets the tier and its display text from one value, so the two agree when the row goes through
// JSON and is compared again.
core::AlertRow row(std::string symbol, QualityTier tier) {
  core::AlertRow r;
  r.symbol = std::move(symbol);
  r.tier = tier;
  r.tier_display = std::string(types::to_wire(tier));
  return r;
}

// A row as the list keeps its older alerts (the short form of its text), and back from either form.
gui::StoredAlert stored(std::string symbol, QualityTier tier) {
  // A null row marks an entry that exists only as shortened text; a decoded entry has the row set
  // and the text empty.
  return {nullptr, core::alert_row_texts(row(std::move(symbol), tier)).shortened};
}
// A decoded entry answers from its row; a shortened one is first expanded to full JSON and parsed.
// A parse failure is recorded without ending the test, and the placeholder text returned then
// makes the caller's comparison fail too.
std::string symbol_of(const gui::StoredAlert& alert) {
  if (alert.row) return alert.row->symbol;
  auto parsed = core::parse_alert_row(core::alert_row_json(alert.shortened));
  EXPECT_TRUE(parsed.value) << parsed.error;
  return parsed.value ? parsed.value->symbol : std::string("<unreadable>");
}

// The io_context is never run: the notifier needs only its executor, and try_take reads a wake-up
// without waiting. It must be declared before the notifier, whose initialiser uses it.
struct Fixture {
  asio::io_context io;
  Recorder app;
  SharedSettings settings{gui::RuntimeSettings::defaults()};
  AlertList alerts;
  core::Notifier notify{io.get_executor()};

  // Changes three fields of a copy and writes the whole back, so the other settings keep their
  // defaults.
  void set(std::string min_tier, std::uint64_t max_alerts, bool audio) {
    auto s = settings.read();
    s.min_tier = std::move(min_tier);
    s.max_alerts = max_alerts;
    s.audio_alerts = audio;
    settings.write(s);
  }
  // Passes a temporary copy, which selects the overload taking an rvalue row and leaves the
  // caller's row intact. No desktop notifier is given, so that branch is skipped.
  void process(const core::AlertRow& r) { gui::process_alert_row(app, core::AlertRow(r), settings, alerts, notify); }
  std::vector<std::string> symbols() {
    return alerts.with([](auto& l) {
      std::vector<std::string> out;
      for (auto& r : l) out.push_back(symbol_of(r));
      return out;
    });
  }
};

}  // namespace

TEST(ProcessAlertRow, TierFilterByMinTier) {
  // Lower-case "b" must act like "B" because the filter upper-cases the text first; "", "C" and
  // "X" match neither "A" nor "B" and so admit all three tiers.
  struct Case {
    std::string min_tier;
    std::vector<std::string> admitted;  // of A, B, C in that order
  };
  for (const auto& c : std::vector<Case>{{"A", {"a"}},
                                         {"b", {"a", "b"}},
                                         {"B", {"a", "b"}},
                                         {"C", {"a", "b", "c"}},
                                         {"", {"a", "b", "c"}},
                                         {"X", {"a", "b", "c"}}}) {
    SCOPED_TRACE(c.min_tier);
    // A new fixture per case keeps rows, events and a pending wake-up from leaking into the next
    // one.
    Fixture f;
    f.set(c.min_tier, 1000, false);
    f.process(row("a", QualityTier::A));
    f.process(row("b", QualityTier::B));
    f.process(row("c", QualityTier::C));
    EXPECT_EQ(f.symbols(), c.admitted);
    EXPECT_EQ(f.app.names(), std::vector<std::string>(c.admitted.size(), "new-alert"));
    // A rejected row returns before the notify. Each case here admits at least the tier A row, so
    // a wake-up must be waiting.
    EXPECT_EQ(f.notify.try_take(), !c.admitted.empty());
  }
}

TEST(ProcessAlertRow, TrimsOneOldestRowPerAlert) {
  Fixture f;
  f.set("C", 3, false);
  for (auto s : {"1", "2", "3", "4"}) f.process(row(s, QualityTier::B));
  // With a limit of 3, the fourth row makes the list one too long and "1", the oldest, is dropped.
  EXPECT_EQ(f.symbols(), (std::vector<std::string>{"2", "3", "4"}));

  // Lowering the limit shrinks the list by one row per new alert, not at once.
  f.set("C", 1, false);
  f.process(row("5", QualityTier::B));
  // Adding "5" to three rows gives four; only "2" is dropped, so three remain although the limit
  // is now 1.
  EXPECT_EQ(f.symbols(), (std::vector<std::string>{"3", "4", "5"}));

  Fixture empty;
  // With a limit of 0 the row does not stay in the list, yet the page is still told, because the
  // event does not depend on what the list kept.
  empty.set("C", 0, false);
  empty.process(row("x", QualityTier::A));
  EXPECT_TRUE(empty.symbols().empty());
  EXPECT_EQ(empty.app.names(), std::vector<std::string>{"new-alert"});
}

TEST(ProcessAlertRow, AudioAlertAfterNewAlertForTierAOnly) {
  Fixture on;
  on.set("C", 10, true);
  on.process(row("a", QualityTier::A));
  on.process(row("b", QualityTier::B));
  // The sound follows its own row's event, so index 1 below is the audio event of row "a"; row "b"
  // adds only "new-alert".
  EXPECT_EQ(on.app.names(), (std::vector<std::string>{"new-alert", "audio-alert", "new-alert"}));
  EXPECT_EQ(on.app.events[1].second, "null");
  EXPECT_EQ(on.app.events[0].second, core::alert_row_to_json(row("a", QualityTier::A)));

  Fixture off;
  off.set("C", 10, false);
  off.process(row("a", QualityTier::A));
  EXPECT_EQ(off.app.names(), std::vector<std::string>{"new-alert"});
}

// The newest kDecodedAlerts stay decoded and shared with the event; older ones go to their short form, and
// the list reads back the same rows from both.
TEST(ProcessAlertRow, OlderAlertsKeptInShortFormReadBackTheSame) {
  // Keeps the shared pointers themselves instead of their JSON, so the test can check that list
  // and event hold the same object.
  struct Emitted : gui::Emitter {
    std::vector<std::shared_ptr<const core::AlertRow>> rows;
    void emit(std::string_view, std::string) override {}
    void emit_alert_row(std::shared_ptr<const core::AlertRow> r) override { rows.push_back(std::move(r)); }
  };
  asio::io_context io;
  Emitted app;
  SharedSettings settings{gui::RuntimeSettings::defaults()};
  auto s = settings.read();
  s.min_tier = "C";
  s.max_alerts = gui::kDecodedAlerts + 300;
  settings.write(s);
  AlertList alerts;
  core::Notifier notify{io.get_executor()};
  const std::size_t total = gui::kDecodedAlerts + 500;  // 200 beyond max_alerts are dropped
  std::vector<core::AlertRow> sent;
  for (std::size_t i = 0; i < total; ++i) {
    core::AlertRow r = row("S" + std::to_string(i), i % 2 ? QualityTier::A : QualityTier::B);
    r.details = "line \"" + std::to_string(i) + "\"\n";  // escapes survive either form
    r.reasoning = {"r" + std::to_string(i)};
    // The copy must be taken before the row is moved into the call below.
    sent.push_back(r);
    gui::process_alert_row(app, std::move(r), settings, alerts, notify);
  }
  ASSERT_EQ(app.rows.size(), total);
  alerts.with([&](const std::deque<gui::StoredAlert>& list) {
    ASSERT_EQ(list.size(), gui::kDecodedAlerts + 300);
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The list holds kDecodedAlerts + 300 entries and the newest kDecodedAlerts stay decoded, so
      // exactly indexes 0 to 299 are in short form.
      const bool decoded = i >= 300;
      ASSERT_EQ(list[i].row != nullptr, decoded) << i;
      ASSERT_EQ(list[i].shortened.empty(), decoded) << i;
      if (decoded) {
        // The first 200 rows sent were trimmed away, so list index i is sent row 200 + i; index
        // 300, the first decoded one, is row 500. Comparing pointers proves sharing, not just
        // equal contents.
        EXPECT_EQ(list[i].row, app.rows[200 + i]) << "the event's own row";
      }
    }
  });
  // Walking backwards from the last row sent gives newest first, the order get_alerts answers in,
  // and stops before the 200 trimmed rows.
  std::vector<core::AlertRow> expected(sent.rbegin(), sent.rbegin() + gui::kDecodedAlerts + 300);
  EXPECT_EQ(gui::get_alerts(alerts), expected);
  auto answered = core::parse_alert_rows_array(gui::get_alerts_json(alerts));
  ASSERT_TRUE(answered.value) << answered.error;
  EXPECT_EQ(*answered.value, expected);
}

TEST(ConnectionStatus, PayloadForm) {
  EXPECT_EQ(gui::connection_status_json(true, "WebSocket"), R"({"connected":true,"protocol":"WebSocket"})");
  // The protocol is passed but left out of the text when disconnected.
  EXPECT_EQ(gui::connection_status_json(false, "QUIC"), R"({"connected":false})");
}

class AlertCacheFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir = std::filesystem::temp_directory_path() / ("alert-cache-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path = dir / "alert_cache.json";
    std::filesystem::remove(path);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next call reads it.
  void write_text(const std::string& text) { std::ofstream(path) << text; }
  std::filesystem::path dir, path;
};

TEST_F(AlertCacheFile, NewestHundredNewestFirstAndLoadedBackOldestFirst) {
  AlertList alerts;
  alerts.with([](auto& l) {
    for (int i = 0; i < 250; ++i) l.push_back(stored(std::to_string(i), QualityTier::C));
  });
  gui::write_alert_cache(path, alerts);
  auto parsed = core::parse_alert_rows_array([&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  ASSERT_TRUE(parsed.value) << parsed.error;
  ASSERT_EQ(parsed.value->size(), 100u);
  // Of symbols 0 to 249 the newest 100 are 249 down to 150, and the file starts with the newest.
  EXPECT_EQ(parsed.value->front().symbol, "249");
  EXPECT_EQ(parsed.value->back().symbol, "150");
  EXPECT_FALSE(std::filesystem::exists(dir / "alert_cache.json.tmp"));

  logging::Capture capture;
  auto loaded = gui::load_alert_cache(path);
  ASSERT_EQ(loaded.size(), 100u);
  // Loading turns the order round, because the list appends new alerts at the back and trims at
  // the front.
  EXPECT_EQ(symbol_of(loaded.front()), "150");
  EXPECT_EQ(symbol_of(loaded.back()), "249");
  EXPECT_TRUE(capture.contains("Loaded 100 cached alerts from \"" + path.string() + "\""));

  AlertList reloaded(loaded);
  auto newest_first = gui::get_alerts(reloaded);
  ASSERT_EQ(newest_first.size(), 100u);
  EXPECT_EQ(newest_first.front().symbol, "249");
  // "get_alerts" joins the kept texts: the same rows, newest first, as one array.
  auto answered = core::parse_alert_rows_array(gui::get_alerts_json(reloaded));
  ASSERT_TRUE(answered.value) << answered.error;
  EXPECT_EQ(*answered.value, newest_first);
  EXPECT_EQ(gui::get_alerts_json(AlertList()), "[]");
}

TEST_F(AlertCacheFile, MissingCorruptAndUnreadableFilesGiveAnEmptyList) {
  {
    logging::Capture capture;
    EXPECT_TRUE(gui::load_alert_cache(path).empty());
    // A missing file is not an error and must leave no message about the cache.
    EXPECT_FALSE(capture.contains("alert cache"));
  }
  // In turn: no text, JSON cut off in the middle, an object where an array is needed, and an array
  // whose element is not a row.
  for (std::string text : {"", "[{\"symbol\":", "{}", "[1]"}) {
    SCOPED_TRACE(text);
    write_text(text);
    // A new capture for each text, so an earlier message cannot satisfy this check.
    logging::Capture capture;
    EXPECT_TRUE(gui::load_alert_cache(path).empty());
    EXPECT_TRUE(capture.contains("Corrupt alert cache at \"" + path.string() + "\": "));
  }
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // a folder cannot be read as a file
  logging::Capture capture;
  EXPECT_TRUE(gui::load_alert_cache(path).empty());
  EXPECT_TRUE(capture.contains("Failed to read alert cache \"" + path.string() + "\": "));
}

TEST_F(AlertCacheFile, LoadKeepsTheNewestMaxAlertsAndRefusesAnOversizedFile) {
  AlertList alerts;
  alerts.with([](auto& l) {
    for (int i = 0; i < 30; ++i) l.push_back(stored(std::to_string(i), QualityTier::C));
  });
  gui::write_alert_cache(path, alerts);
  {
    logging::Capture capture;
    auto loaded = gui::load_alert_cache(path, 10);
    ASSERT_EQ(loaded.size(), 10u);
    // Of rows 0 to 29 the newest 10 are 20 to 29, returned oldest first.
    EXPECT_EQ(symbol_of(loaded.front()), "20");
    EXPECT_EQ(symbol_of(loaded.back()), "29");
    EXPECT_TRUE(capture.contains("Loaded 10 cached alerts from"));
    EXPECT_TRUE(gui::load_alert_cache(path, 0).empty());
  }

  // Valid rows, but far more than the writer ever keeps: refused as corrupt (and replaced by the next write).
  const std::string one = core::alert_row_to_json(row("BIG", QualityTier::A));
  // Repeats one valid row until the text passes kMaxCacheFileBytes, so the size is the only reason
  // left to refuse it.
  std::string text = "[" + one;
  while (text.size() <= gui::kMaxCacheFileBytes) text += "," + one;
  write_text(text + "]");
  logging::Capture capture;
  EXPECT_TRUE(gui::load_alert_cache(path).empty());
  EXPECT_TRUE(capture.contains("Corrupt alert cache at \"" + path.string() + "\": "));
}

// A write whose copy of the list was taken before a clear never puts the cleared rows back.
TEST_F(AlertCacheFile, ClearWinsOverAWriteInFlight) {
  AlertList alerts;
  std::mt19937 random(7);
  for (int round = 0; round < 60; ++round) {
    alerts.with([](auto& l) {
      for (int i = 0; i < 100; ++i) l.push_back(stored(std::to_string(i), QualityTier::C));
    });
    // Delays of 0 to 2999 microseconds let the clear land before, during or after the write. The
    // fixed seed repeats the delays, though thread scheduling still varies.
    auto delay = std::chrono::microseconds(random() % 3000);
    std::thread writer([&] { gui::write_alert_cache(path, alerts); });
    std::this_thread::sleep_for(delay);
    gui::clear_alerts(alerts, path);
    // Join before any assertion: leaving the test with the thread still joinable would end the
    // process.
    writer.join();
    // Two results are right: no file, when the clear came last, or "[]", when the write saw the
    // list already emptied.
    if (std::filesystem::exists(path)) {
      std::ifstream in(path);
      std::string content(std::istreambuf_iterator<char>(in), {});
      ASSERT_TRUE(content == "[]") << "round " << round << ": cleared alerts came back";
    }
    std::filesystem::remove(path);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "alert_cache.json.tmp"));
}

TEST_F(AlertCacheFile, WriteIntoMissingFolderIsLoggedAndClearDeletesTheFile) {
  AlertList alerts(std::deque<gui::StoredAlert>{stored("x", QualityTier::A)});
  {
    logging::Capture capture;
    gui::write_alert_cache(dir / "missing" / "alert_cache.json", alerts);
    EXPECT_TRUE(capture.contains("Failed to write alert cache: "));
  }
  gui::write_alert_cache(path, alerts);
  ASSERT_TRUE(std::filesystem::exists(path));
  gui::clear_alerts(alerts, path);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(gui::get_alerts(alerts).empty());
  gui::clear_alerts(alerts, path);  // no file: still fine
  // Writing an empty list creates a file holding "[]"; only a clear removes the file.
  gui::write_alert_cache(path, alerts);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[]");
}

TEST_F(AlertCacheFile, WriterWritesOncePerBurstAndFlushesOnShutdown) {
  asio::io_context io;
  auto shutdown = core::WatchedBool::create(io.get_executor());
  auto notify = std::make_shared<core::Notifier>(io.get_executor());
  auto alerts = std::make_shared<AlertList>();
  auto done = std::make_shared<gui::TaskDone>();
  // An error in the writer task is rethrown out of io.run on the runner thread, which ends the
  // process instead of passing unnoticed.
  asio::co_spawn(io, gui::start_cache_writer(path, shutdown->watch(), notify, alerts, done),
                 [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 });
  // A burst of 50 stored alerts before the writer wakes: the wake-ups merge into one. (Wake-ups that
  // arrive after the writer has taken the first one leave one more pending write, by design.)
  for (int i = 0; i < 50; ++i) {
    alerts->with([&](auto& l) { l.push_back(stored(std::to_string(i), QualityTier::A)); });
    notify->notify();
  }
  // Started only after the burst, so the writer cannot take a wake-up while rows are still being
  // added.
  std::thread runner([&] { io.run(); });
  // Each write replaces the file by rename, so every write shows up as a new inode.
  std::set<ino_t> inodes;
  // A file that does not exist yet adds nothing, and seeing the same inode again leaves the set's
  // size unchanged, so the size counts distinct files seen.
  auto observe = [&] {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) inodes.insert(st.st_ino);
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (inodes.empty() && std::chrono::steady_clock::now() < deadline) {
    observe();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(inodes.size(), 1u) << "no cache write";
  // Another full period passes without a second write.
  auto quiet_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(6500);
  while (std::chrono::steady_clock::now() < quiet_until) {
    observe();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(inodes.size(), 1u);
  EXPECT_EQ(gui::load_alert_cache(path).size(), 50u);

  // Empties the list and deletes the file, so the "[]" read at the end must come from a later
  // write.
  gui::clear_alerts(*alerts, path);
  // Capturing starts before the flag is set, or the flush message could be missed.
  logging::Capture capture;
  shutdown->set(true);
  // Wait for the writer to report its end before reading the file, or the final write might not be
  // there yet.
  ASSERT_TRUE(done->wait_for(std::chrono::seconds(10)));
  EXPECT_TRUE(capture.contains("Alert cache writer: final flush on shutdown"));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[]");
  // Makes io.run return even if work is left; the join then ends the runner before the io_context
  // it refers to is destroyed.
  io.stop();
  runner.join();
}
