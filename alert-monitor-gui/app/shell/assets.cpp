/*
 * Answers the web view's requests for the app scheme from the compiled-in resource bundle. A
 * request enters at serve(), which register_app_scheme() installs; the URI is reduced to a checked
 * relative path, looked up under the resource prefix, and finish() sends the bytes with their
 * headers. A refused URI and an absent asset end in the same 404. The origin test behind the
 * lookup also backs is_app_uri(), by which the bridge decides whether a page may call commands and
 * receive events.
 */
#include "assets.hpp"

#include <gio/gio.h>

#include <array>
#include <utility>

#include "gobject.hpp"
#include "logging.hpp"
#include "page_csp.hpp"  // generated: kPageContentSecurityPolicy

namespace quorvane::gui::shell {

namespace {

struct UriDeleter {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

// Copies the view because GLib needs a terminated string. Components come back percent-decoded, so
// later path checks see "%2e%2e" as ".." and "%2f" as a slash. Null when the text is not an
// absolute URI.
UriPtr parse(std::string_view uri) {
  std::string text(uri);
  return UriPtr(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
}

bool same_origin(GUri* u) {
  const char* scheme = g_uri_get_scheme(u);
  const char* host = g_uri_get_host(u);
  return scheme && host && kAppScheme == scheme && std::string_view(host) == "app" && g_uri_get_port(u) == -1 &&
         g_uri_get_userinfo(u) == nullptr;
}

void finish(WebKitURISchemeRequest* request, GBytes* body, int status, std::string_view mime) {
  auto stream = Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body));
  auto response =
      Ref<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(mime).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(content_security_policy()).c_str());
  // With headers of its own the response takes its type from them, not from the content type above.
  soup_message_headers_append(headers, "Content-Type", std::string(mime).c_str());
  // Makes the type chosen by file extension binding: the web view must not guess another from the
  // bytes.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = asset_path_for_uri(uri ? uri : "");
  if (path) {
    std::string resource = std::string(kResourcePrefix) + *path;
    BytesPtr data(g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
    if (data) {
      finish(request, data.get(), 200, mime_type_for(*path));
      return;
    }
  }
  logging::get("quorvane::gui::shell")->warn("No packed asset for {}", uri ? uri : "");
  static constexpr std::string_view kNotFound = "Not Found";
  // The bytes are not copied, so the text has to be static: the response stream may be read after
  // this function returns.
  BytesPtr body(g_bytes_new_static(kNotFound.data(), kNotFound.size()));
  finish(request, body.get(), 404, "text/plain; charset=utf-8");
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  auto u = parse(uri);
  return u && same_origin(u.get());
}

std::optional<std::string> asset_path_for_uri(std::string_view uri) {
  auto u = parse(uri);
  if (!u || !same_origin(u.get())) return std::nullopt;
  // A view into `u`, which must stay alive until the path is copied into the result.
  std::string_view path = g_uri_get_path(u.get());
  if (path.empty() || path == "/") return std::string("index.html");
  if (path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  // Every segment must be a plain name: no empty, "." or ".." segments, no control characters.
  std::string_view rest = path;
  // For "flags/us.svg" this checks "flags", then "us.svg". A trailing slash leaves an empty last
  // segment, so "flags/" is refused.
  while (true) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    for (unsigned char c : segment) {
      if (c < 0x20 || c == 0x7f || c == '\\') return std::nullopt;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(path);
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".wav", "audio/wav"},
  }};
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder name: "v1.2/readme" has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    for (auto& c : ext) c = static_cast<char>(g_ascii_tolower(c));
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

std::string_view content_security_policy() { return kPageContentSecurityPolicy; }

void register_app_scheme(WebKitWebContext* context) {
  std::string scheme(kAppScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked secure so that the page counts as a secure context; CORS-enabled because requests made
  // in CORS mode, such as module scripts, need it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
}

}  // namespace quorvane::gui::shell
