/*
 * Turns the settings record into JSON and back, and keeps it in a settings.json under the user's
 * configuration directory. Loading finds the path, parses the text strictly, derives an API base
 * URL from a legacy websocket URL where needed, moves a key found in the file to the secret store,
 * and then takes the key from that store alone. Saving goes the other way: the record is written
 * without its key and replaces the old file in one rename. One writer and one reader carry the
 * field list, so a new setting has to be added to both, under the same key.
 */
#include "settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "credentials.hpp"
#include "json_writer.hpp"
#include "logging.hpp"

namespace quorvane::gui {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAlertsPath = "/api/ws/alerts";

std::shared_ptr<spdlog::logger> log() { return logging::get("settings"); }

// HOME wins when it is set and not empty; otherwise the user database is asked for the real user
// id's entry. The entry's strings live in `buf`, so the directory is copied into a path before the
// buffer goes away.
std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, and 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir && *result->pw_dir != '\0')
    return fs::path(result->pw_dir);
  return std::nullopt;
}

// The search resumes after the inserted text, so a replacement is never scanned again. `from` must
// not be empty: an empty pattern matches at every position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Closes a file descriptor on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is off because two owners of one descriptor would close it twice, the second time
  // perhaps hitting an unrelated file that had been given the same number.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error of close, if any.
  int close() {
    int rc = ::close(fd_);
    // Cleared even when close reports an error, so that the destructor does not close the same
    // number again.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Serves both JSON forms. `for_file` changes just two values, blanking websocket_url and api_key,
// while the keys and their order stay the same. An unset optional is written as null rather than
// left out.
void write_settings(json::Writer& w, const RuntimeSettings& s, bool for_file) {
  auto opt_uint = [&](const std::optional<std::uint32_t>& v) {
    if (v)
      w.uinteger(*v);
    else
      w.null();
  };
  w.begin_object();
  w.key("websocket_url").string(for_file ? std::string_view() : std::string_view(s.websocket_url));
  w.key("api_key");
  if (for_file)
    w.null();
  else
    w.opt_string(s.api_key);
  w.key("min_tier").string(s.min_tier);
  w.key("max_alerts").uinteger(s.max_alerts);
  w.key("audio_alerts").boolean(s.audio_alerts);
  w.key("show_hod_break").boolean(s.show_hod_break);
  w.key("show_lod_break").boolean(s.show_lod_break);
  w.key("show_volume_accel").boolean(s.show_volume_accel);
  w.key("show_top_reversal").boolean(s.show_top_reversal);
  w.key("show_bottom_reversal").boolean(s.show_bottom_reversal);
  w.key("show_squeeze").boolean(s.show_squeeze);
  w.key("show_micro_squeeze").boolean(s.show_micro_squeeze);
  w.key("show_open_momentum").boolean(s.show_open_momentum);
  w.key("show_fade_entry").boolean(s.show_fade_entry);
  w.key("show_hod_reversal").boolean(s.show_hod_reversal);
  w.key("show_lod_bounce").boolean(s.show_lod_bounce);
  w.key("show_tier_a").boolean(s.show_tier_a);
  w.key("show_tier_b").boolean(s.show_tier_b);
  w.key("show_tier_c").boolean(s.show_tier_c);
  w.key("float_color_scheme").string(s.float_color_scheme);
  w.key("volume_color_scheme").string(s.volume_color_scheme);
  w.key("alert_sound").string(s.alert_sound);
  w.key("sound_volume").uinteger(s.sound_volume);
  w.key("api_url").opt_string(s.api_url);
  w.key("bottom_panes_height");
  opt_uint(s.bottom_panes_height);
  w.key("pattern_pane_ratio");
  if (s.pattern_pane_ratio)
    w.number_f32(*s.pattern_pane_ratio);
  else
    w.null();
  w.key("filter_news_by_symbol").boolean(s.filter_news_by_symbol);
  w.key("filter_patterns_by_symbol").boolean(s.filter_patterns_by_symbol);
  w.key("max_float_filter").integer(s.max_float_filter);
  w.key("startup_alerts_limit").integer(s.startup_alerts_limit);
  w.key("startup_news_limit").integer(s.startup_news_limit);
  w.key("protocol").string(s.protocol);
  w.key("quic_url").string(s.quic_url);
  w.key("desktop_notifications").boolean(s.desktop_notifications);
  w.end_object();
}

}  // namespace

std::optional<std::string> write_file_atomically(const fs::path& path, std::string_view text) {
  // Shared by all calls in the process. Together with the process id it gives each attempt its own
  // temporary name, even when two threads save at once.
  static std::atomic<unsigned> counter{0};
  // A bare file name has no parent, so "." stands in. The temporary file has to be in the target's
  // own directory because rename cannot cross file systems.
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                 std::to_string(counter.fetch_add(1)) + ".tmp");
    // O_EXCL makes open fail if the name exists, so a leftover file or another writer's is not
    // overwritten. Only that failure (EEXIST) moves on to the next name; other errors end the save
    // at once.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return errno_text(errno);
  }
  // Reached with no descriptor only when all 100 names were taken.
  if (fd < 0) return errno_text(EEXIST);
  Fd file(fd);
  // The error number is passed by value, so errno is read before unlink can change it.
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return std::optional<std::string>(errno_text(err));
  };
  const char* data = text.data();
  std::size_t left = text.size();
  // write may take fewer bytes than asked: with 5000 left and 4096 written, the next round starts
  // 4096 bytes further on with 904 left. An interrupted call is simply repeated.
  while (left > 0) {
    ssize_t n = ::write(file.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name
  // pointing at incomplete contents.
  if (::fsync(file.get()) != 0) return fail(errno);
  // Closed by hand rather than by the destructor, because close can report a late write error and
  // the target must not be replaced then.
  if (file.close() != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a failure here does not undo the save.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    Fd d(dfd);
    ::fsync(d.get());
  }
  return std::nullopt;
}

std::string_view default_server_host() { return QUORVANE_DEFAULT_SERVER_HOST; }
std::string default_api_url() { return "https://" + std::string(default_server_host()); }
std::string default_quic_url() { return "quic://" + std::string(default_server_host()) + ":4433"; }
std::string default_float_color_scheme() { return "green-cyan-red"; }
std::string default_volume_color_scheme() { return "orange-magenta"; }
std::string default_alert_sound() { return "beep"; }
std::string default_protocol() { return "ws"; }

std::optional<fs::path> config_dir() {
  fs::path base;
  // A relative XDG_CONFIG_HOME is ignored, since it would make the location depend on the working
  // directory.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    auto home = home_dir();
    if (!home) return std::nullopt;
    base = *home / ".config";
  }
  return base / "alert-monitor-gui";
}

KeyStore system_key_store() {
  return KeyStore{[] { return read_api_key(); }, [](std::string_view key) { return keyring_set(key); }};
}

RuntimeSettings RuntimeSettings::defaults() { return RuntimeSettings{}; }

std::optional<fs::path> RuntimeSettings::settings_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "settings.json";
}

std::optional<RuntimeSettings> RuntimeSettings::load() { return load(system_key_store()); }

// A missing, unreadable or unparsable file gives none, with no partly filled record. The steps
// after parsing depend on their order: the URL is migrated before the possible save, so that the
// save includes it, and the store is read last, so that it returns a key moved there a moment
// earlier.
std::optional<RuntimeSettings> RuntimeSettings::load(const KeyStore& keys) {
  auto path = settings_path();
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(*path, ec) || ec) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto parsed = parse_runtime_settings(buffer.str());
  if (!parsed) return std::nullopt;
  RuntimeSettings settings = std::move(*parsed.value);

  // An api_url that is present but empty counts as set and blocks the migration. The derived URL
  // stays in memory unless the key step below saves it, so until some save happens it is derived
  // again at each load.
  if (!settings.api_url && !settings.websocket_url.empty()) {
    std::string api_url = migrate_websocket_url(settings.websocket_url);
    log()->info("Migrating legacy websocket_url to api_url: {}", api_url);
    settings.api_url = std::move(api_url);
  }

  // Takes the key out of the record, leaving none. The file is rewritten, which removes the key
  // from it, only after the store has accepted the key; if storing fails, this function leaves the
  // file as it was and the key is still there for a later load.
  std::optional<std::string> legacy_key = std::exchange(settings.api_key, std::nullopt);
  if (legacy_key && !legacy_key->empty() && keys.store && keys.store(*legacy_key)) {
    (void)settings.save();
  }

  // The store's answer is final: a key from the file is not used as a fallback when the store has
  // none.
  settings.api_key = keys.read ? keys.read() : std::nullopt;
  return settings;
}

// Creates the configuration directory first if needed; one that already exists is not an error.
// The record itself is not changed, so the key stays in memory though the file gets null.
std::optional<std::string> RuntimeSettings::save() const {
  auto path = settings_path();
  if (!path) return std::string("Could not determine config directory");
  if (path->has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return ec.message();
  }
  if (auto error = write_file_atomically(*path, to_file_json())) return error;
  log()->info("Settings saved to \"{}\"", path->string());
  return std::nullopt;
}

std::string RuntimeSettings::api_url_or_default() const { return api_url ? *api_url : default_api_url(); }

std::string RuntimeSettings::to_json(int indent) const {
  std::string out;
  json::Writer w(out, indent);
  write_settings(w, *this, false);
  return out;
}

std::string RuntimeSettings::to_file_json() const {
  std::string out;
  json::Writer w(out, 2);
  write_settings(w, *this, true);
  return out;
}

// Starts from the built-in defaults and overwrites what the object contains, so an absent optional
// setting keeps its default.
RuntimeSettings read_runtime_settings(json::Value v) {
  RuntimeSettings s;
  // Needed because these three fields have defaults too: the value alone cannot tell "absent" from
  // "given as the default".
  bool has_min_tier = false, has_max_alerts = false, has_audio_alerts = false;
  json::for_each_field(json::read_object(v, "settings"), [&](std::string_view k, json::Value v) {
    // Plain booleans only pick their target here and share one read below. audio_alerts is handled
    // apart because its presence must be recorded.
    bool* flag = nullptr;
    if (k == "show_hod_break")
      flag = &s.show_hod_break;
    else if (k == "show_lod_break")
      flag = &s.show_lod_break;
    else if (k == "show_volume_accel")
      flag = &s.show_volume_accel;
    else if (k == "show_top_reversal")
      flag = &s.show_top_reversal;
    else if (k == "show_bottom_reversal")
      flag = &s.show_bottom_reversal;
    else if (k == "show_squeeze")
      flag = &s.show_squeeze;
    else if (k == "show_micro_squeeze")
      flag = &s.show_micro_squeeze;
    else if (k == "show_open_momentum")
      flag = &s.show_open_momentum;
    else if (k == "show_fade_entry")
      flag = &s.show_fade_entry;
    else if (k == "show_hod_reversal")
      flag = &s.show_hod_reversal;
    else if (k == "show_lod_bounce")
      flag = &s.show_lod_bounce;
    else if (k == "show_tier_a")
      flag = &s.show_tier_a;
    else if (k == "show_tier_b")
      flag = &s.show_tier_b;
    else if (k == "show_tier_c")
      flag = &s.show_tier_c;
    else if (k == "filter_news_by_symbol")
      flag = &s.filter_news_by_symbol;
    else if (k == "filter_patterns_by_symbol")
      flag = &s.filter_patterns_by_symbol;
    else if (k == "desktop_notifications")
      flag = &s.desktop_notifications;
    if (flag != nullptr) {
      *flag = json::read_bool(v, k);
    } else if (k == "websocket_url") {
      s.websocket_url = json::read_string(v, k);
    } else if (k == "api_key") {
      s.api_key = json::read_opt_string(v, k);
    } else if (k == "min_tier") {
      s.min_tier = json::read_string(v, k);
      has_min_tier = true;
    } else if (k == "max_alerts") {
      s.max_alerts = json::read_u64(v, k);
      has_max_alerts = true;
    } else if (k == "audio_alerts") {
      s.audio_alerts = json::read_bool(v, k);
      has_audio_alerts = true;
    } else if (k == "float_color_scheme") {
      s.float_color_scheme = json::read_string(v, k);
    } else if (k == "volume_color_scheme") {
      s.volume_color_scheme = json::read_string(v, k);
    } else if (k == "alert_sound") {
      s.alert_sound = json::read_string(v, k);
    } else if (k == "sound_volume") {
      // The limit comes from the 8-bit type, not from a percentage: 255 is accepted and 256 is
      // rejected.
      s.sound_volume = json::read_int<std::uint8_t>(v, k);
    } else if (k == "api_url") {
      s.api_url = json::read_opt_string(v, k);
    } else if (k == "bottom_panes_height") {
      s.bottom_panes_height = json::read_opt_int<std::uint32_t>(v, k);
    } else if (k == "pattern_pane_ratio") {
      s.pattern_pane_ratio = json::read_opt_f32(v, k);
    } else if (k == "max_float_filter") {
      s.max_float_filter = json::read_i64(v, k);
    } else if (k == "startup_alerts_limit") {
      s.startup_alerts_limit = json::read_i64(v, k);
    } else if (k == "startup_news_limit") {
      s.startup_news_limit = json::read_i64(v, k);
    } else if (k == "protocol") {
      s.protocol = json::read_string(v, k);
    } else if (k == "quic_url") {
      s.quic_url = json::read_string(v, k);
    } else {
      // Tells the field loop that the key is unknown, so files with extra keys still load.
      return false;
    }
    return true;
  });
  if (!has_min_tier) json::missing_field("min_tier");
  if (!has_max_alerts) json::missing_field("max_alerts");
  if (!has_audio_alerts) json::missing_field("audio_alerts");
  return s;
}

json::Parsed<RuntimeSettings> parse_runtime_settings(std::string_view text) {
  return json::parse_document<RuntimeSettings>(text,
                                               [](json::Value root) { return read_runtime_settings(root); });
}

std::string migrate_websocket_url(std::string_view websocket_url) {
  std::string url(websocket_url);
  while (url.size() >= kAlertsPath.size() &&
         url.compare(url.size() - kAlertsPath.size(), kAlertsPath.size(), kAlertsPath) == 0)
    url.erase(url.size() - kAlertsPath.size());
  replace_all(url, "ws://", "http://");
  replace_all(url, "wss://", "https://");
  return url;
}

}  // namespace quorvane::gui
