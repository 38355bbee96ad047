// Stream addresses from the API base URL, and the key added at connection time.

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "credentials.hpp"

namespace quorvane::gui {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

}  // namespace

std::string derive_ws_url(std::string_view base, std::string_view path) {
  // A fragment never reaches the server, and a key appended after it would not either (while it would
  // show in the address): it is dropped.
  std::string url(base.substr(0, base.find('#')));
  replace_all(url, "http://", "ws://");
  replace_all(url, "https://", "wss://");
  while (!url.empty() && url.back() == '/') url.pop_back();
  url.append(path);
  return url;
}

std::string build_ws_url_with_auth(std::string_view url, const std::optional<std::string>& key) {
  if (!key || key->empty()) return std::string(url);
  // The key goes into the query, never after a fragment.
  url = url.substr(0, url.find('#'));
  std::string out(url);
  out += url.find('?') != std::string_view::npos ? "&api_key=" : "?api_key=";
  // The key comes from the user: encoded as a query value it cannot add parameters or a fragment.
  out += boost::urls::encode(*key, boost::urls::unreserved_chars);
  return out;
}

}  // namespace quorvane::gui
