#pragma once
// The user's settings record, its built-in defaults, its JSON form and the settings file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json_reader.hpp"

namespace quorvane::gui {

// Host name of the default alert server (the build constant QUORVANE_DEFAULT_SERVER_HOST).
std::string_view default_server_host();
// "https://" + host.
std::string default_api_url();
// "quic://" + host + ":4433".
std::string default_quic_url();
std::string default_float_color_scheme();   // "green-cyan-red"
std::string default_volume_color_scheme();  // "orange-magenta"
std::string default_alert_sound();          // "beep"
std::string default_protocol();             // "ws"

// The application's configuration directory: XDG_CONFIG_HOME when absolute, else $HOME/.config
// (home from HOME or the user database), then "alert-monitor-gui". None when no home is found.
std::optional<std::filesystem::path> config_dir();

// Access to the API key in the secret store; replaceable so that the key migration can be tested
// without a desktop session.
struct KeyStore {
  std::function<std::optional<std::string>()> read;
  std::function<bool(std::string_view)> store;
};
// The real secret store (read_api_key / keyring_set).
KeyStore system_key_store();

struct RuntimeSettings {
  std::string websocket_url;           // legacy; written as ""
  std::optional<std::string> api_key;  // memory only; written as null
  std::string min_tier = "C";
  std::uint64_t max_alerts = 1000;
  bool audio_alerts = true;
  bool show_hod_break = true;
  bool show_lod_break = true;
  bool show_volume_accel = true;
  bool show_top_reversal = true;
  bool show_bottom_reversal = true;
  bool show_squeeze = true;
  bool show_micro_squeeze = true;
  bool show_open_momentum = true;
  bool show_fade_entry = true;
  bool show_hod_reversal = true;
  bool show_lod_bounce = true;
  bool show_tier_a = true;
  bool show_tier_b = true;
  bool show_tier_c = true;
  std::string float_color_scheme = default_float_color_scheme();
  std::string volume_color_scheme = default_volume_color_scheme();
  std::string alert_sound = default_alert_sound();
  std::uint8_t sound_volume = 30;
  std::optional<std::string> api_url;
  std::optional<std::uint32_t> bottom_panes_height;
  std::optional<float> pattern_pane_ratio;
  bool filter_news_by_symbol = true;
  bool filter_patterns_by_symbol = true;
  std::int64_t max_float_filter = 0;
  std::int64_t startup_alerts_limit = 50;
  std::int64_t startup_news_limit = 20;
  std::string protocol = default_protocol();
  std::string quic_url = default_quic_url();
  // Desktop notifications for tier A alerts while the window is not focused. Added after the record's first
  // 33 keys; older files without it read as true.
  bool desktop_notifications = true;

  bool operator==(const RuntimeSettings&) const = default;

  // The built-in record used when there is no usable settings file.
  static RuntimeSettings defaults();

  // <config_dir>/settings.json, or none.
  static std::optional<std::filesystem::path> settings_path();

  // The stored settings with the API key from the secret store; none when there is no usable file.
  // Applies the legacy URL and key migrations.
  static std::optional<RuntimeSettings> load();
  static std::optional<RuntimeSettings> load(const KeyStore& keys);

  // Writes the file (atomically: temporary file in the same folder, then rename). Error text on failure.
  std::optional<std::string> save() const;

  // api_url when present (also when empty), otherwise the default server's HTTPS base URL.
  std::string api_url_or_default() const;

  // JSON form of the record as it is (api_key included); indent 0 gives compact text.
  std::string to_json(int indent = 0) const;
  // The text of the settings file: pretty (two spaces), websocket_url "" and api_key null.
  std::string to_file_json() const;
};

// Strict reading of the JSON form (unknown keys skipped, repeated keys, wrong types and out-of-range
// values rejected; min_tier, max_alerts and audio_alerts required).
json::Parsed<RuntimeSettings> parse_runtime_settings(std::string_view text);
// From an object value (e.g. a command argument); throws json::DecodeError or simdjson_error.
RuntimeSettings read_runtime_settings(json::Value v);

// Writes `text` to `path` by way of a temporary file in the same folder that is flushed to disk and then
// renamed over the target, so that the file is either the old or the new text, never a part. The operating
// system's error text on failure (nothing is left behind then).
std::optional<std::string> write_file_atomically(const std::filesystem::path& path, std::string_view text);

// The legacy websocket_url turned into an API base URL (trailing stream paths removed, ws -> http).
std::string migrate_websocket_url(std::string_view websocket_url);

}  // namespace quorvane::gui
