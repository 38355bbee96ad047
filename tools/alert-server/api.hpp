#pragma once
// The HTTP queries under /api/ and the test-control endpoints under /control/, as plain functions from a
// request to an answer (the connection handling lives in server.cpp).

#include <optional>
#include <string>

#include "control.hpp"

namespace quorvane::server {

struct Request {
  std::string method;  // GET, POST, DELETE, ...
  std::string target;  // path and query as received
  std::string body;
  std::optional<std::string> api_key;  // the X-API-Key header
};

struct Answer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string location;  // the Location header of a redirect
};

// /api/...: checks the key (when the server has one), then answers from the market.
Answer handle_api(Hub& hub, const Request& request);
// /control/...: faults, rates, scripted frames and the record of what clients sent.
Answer handle_control(Hub& hub, const Request& request);

// Constant-time comparison of a presented key with the configured one.
bool key_matches(const std::string& expected, std::string_view presented);

}  // namespace quorvane::server
