#pragma once
// The API key in the desktop secret store, and the stream addresses derived from the API base URL.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::gui {

inline constexpr std::string_view kKeyringService = "quorvane-alert-monitor-gui";
inline constexpr std::string_view kKeyringUser = "api-key";

// Reads the key; none when there is no entry (silently) or the store fails (one WARN line).
std::optional<std::string> read_api_key();
// Stores the key as the entry's secret; true when the store accepted it. Logs nothing.
bool keyring_set(std::string_view key);
// The same, with the store's error text on failure.
std::optional<std::string> keyring_store(std::string_view key);
// Removes the entry; every error is ignored.
void delete_api_key();

// Stream URL from the API base URL: http:// -> ws://, https:// -> wss://, trailing '/' removed, path appended.
std::string derive_ws_url(std::string_view base, std::string_view path);
// The URL to connect to: the key added as the api_key query parameter (percent-encoded) when present.
std::string build_ws_url_with_auth(std::string_view url, const std::optional<std::string>& key);

}  // namespace quorvane::gui
