#pragma once
// The page's packed assets, served to the web view under the app's own URI scheme.

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::gui::shell {

inline constexpr std::string_view kAppScheme = "quorvane";
inline constexpr std::string_view kAppOrigin = "quorvane://app";
inline constexpr std::string_view kPageUri = "quorvane://app/index.html";
// Folder of the page inside the compiled-in resource bundle.
inline constexpr std::string_view kResourcePrefix = "/com/quorvane/monitor/page/";

// The asset a URI of the app scheme names ("index.html", "flags/us.svg"); none for any other
// scheme or host, and for paths that try to leave the page folder.
std::optional<std::string> asset_path_for_uri(std::string_view uri);
// True for URIs of the app's own origin.
bool is_app_uri(std::string_view uri);
// Content type by file extension.
std::string_view mime_type_for(std::string_view path);

// The content security policy sent with every asset (generated from the page at build time).
std::string_view content_security_policy();

// Registers the app scheme on `context`: secure, CORS-enabled, served from the resource bundle.
void register_app_scheme(WebKitWebContext* context);

}  // namespace quorvane::gui::shell
