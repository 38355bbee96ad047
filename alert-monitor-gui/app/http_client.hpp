#pragma once
// HTTP exchanges over libcurl's multi interface, driven on the program's Asio runtime.
//
// One multi handle per io_context (an Asio service) carries every query in flight: libcurl's socket
// callback is mapped onto waits of asio::posix::stream_descriptor and its timer callback onto a
// steady_timer, all on one strand. No thread is held while a request waits for its server, so any number
// of requests can be in flight at once, each with its own total time limit counted from its own start.
//
// Only http and https are spoken, also after a redirect. Redirects are followed (at most 10) only to the
// same scheme, host and port, or from http to https on the same host; the "X-API-Key" header therefore
// never goes to another origin. A response body above kMaxResponseBody fails the exchange.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quorvane::gui {

inline constexpr std::size_t kMaxResponseBody = std::size_t{32} << 20;  // 32 MiB
inline constexpr int kMaxRedirects = 10;

enum class HttpMethod { Get, Post, Delete };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::optional<std::string> api_key;  // sent as "X-API-Key" when present and not empty
  std::optional<std::string> json_body;
  std::chrono::milliseconds timeout{10'000};  // total limit, from the start to the end of the body
  std::size_t max_body = kMaxResponseBody;
  // Decides from the final status whether the body is read; when not, the transfer ends after the head.
  std::function<bool(long)> wants_body;
};

struct HttpExchange {
  std::optional<std::string> client_error;     // the client could not be created
  std::optional<std::string> transport_error;  // no response head (connection, TLS, time-out, URL, redirect)
  long status = 0;
  std::string body;
  std::optional<std::string> body_error;  // the head arrived, reading the body failed
};

// The error text for a URL whose scheme is not http or https (none when it is one of them). Such a URL
// is never handed to libcurl, which would otherwise guess plain HTTP for a URL without a scheme.
std::optional<std::string> unsupported_scheme(const std::string& url);

// Performs one exchange. Must be awaited on an executor of an io_context.
boost::asio::awaitable<HttpExchange> http_exchange(HttpRequest request);

}  // namespace quorvane::gui
