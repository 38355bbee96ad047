/*
 * Checks how the address of a WebSocket stream is made from the configured base, and what of it
 * may be logged. A base and a path first become a ws or wss address, the API key is then added as
 * a query parameter, and redaction takes the key out again for the log. The cases are tables of
 * inputs with the exact text expected, and the last test chains the steps as a connection would
 * need them. No network is used.
 */
#include <gtest/gtest.h>

#include "credentials.hpp"
#include "ws_connection.hpp"

namespace qg = quorvane::gui;

TEST(Endpoints, DeriveWsUrl) {
  struct Case {
    const char* base;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"https://api.example.com", "/api/ws/alerts", "wss://api.example.com/api/ws/alerts"},
      {"http://localhost:8080///", "/api/ws/news", "ws://localhost:8080/api/ws/news"},
      {"https://example.com/backend/", "/api/ws/patterns", "wss://example.com/backend/api/ws/patterns"},
      {"api.example.com", "/api/ws/alerts", "api.example.com/api/ws/alerts"},
      {"HTTPS://example.com", "/api/ws/alerts", "HTTPS://example.com/api/ws/alerts"},
      {"", "/api/ws/news", "/api/ws/news"},
      // A WebSocket base stays usable; every occurrence of a scheme is replaced, not only the first.
      {"wss://example.com/", "/api/ws/alerts", "wss://example.com/api/ws/alerts"},
      {"ws://127.0.0.1:9000", "/api/ws/news", "ws://127.0.0.1:9000/api/ws/news"},
      {"http://a/?next=https://b/", "/api/ws/news", "ws://a/?next=wss://b/api/ws/news"},
      {"https://example.com/?tenant=7", "/api/ws/alerts", "wss://example.com/?tenant=7/api/ws/alerts"},
  };
  for (const auto& c : cases) EXPECT_EQ(qg::derive_ws_url(c.base, c.path), c.expected) << c.base;
}

TEST(Endpoints, BuildWsUrlWithAuth) {
  struct Case {
    const char* url;
    std::optional<std::string> key;
    const char* expected;
  };
  // An empty key counts as no key. A "?" anywhere in the address makes the key join with "&"
  // instead of "?". Encoding works on bytes, so the two-byte UTF-8 letter in the last case gives
  // two escapes.
  const Case cases[] = {
      {"wss://h/api/ws/alerts", std::nullopt, "wss://h/api/ws/alerts"},
      {"wss://h/api/ws/alerts", "", "wss://h/api/ws/alerts"},
      {"wss://h/api/ws/alerts", "Abc-123_x.y~z", "wss://h/api/ws/alerts?api_key=Abc-123_x.y~z"},
      {"wss://h/?tenant=7/api/ws/news", "k1", "wss://h/?tenant=7/api/ws/news&api_key=k1"},
      // Characters that would end the value, add parameters or start a fragment are percent-encoded.
      {"ws://h/api/ws/news", "a&admin=1#frag", "ws://h/api/ws/news?api_key=a%26admin%3D1%23frag"},
      {"ws://h/x", "sp ace+/?%", "ws://h/x?api_key=sp%20ace%2B%2F%3F%25"},
      {"ws://h/x", "\xc3\xa9", "ws://h/x?api_key=%C3%A9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qg::build_ws_url_with_auth(c.url, c.key), c.expected) << (c.key ? *c.key : "(none)");
}

// A fragment in the base would put the key after the "#", where it never reaches the server: it is
// dropped. And the key never shows in an address as logged, wherever it stands.
TEST(Endpoints, FragmentDroppedAndKeyNeverLogged) {
  struct Derived {
    const char* base;
    const char* expected;
  };
  // The fragment has to go before the path is appended, or the path would vanish with it. In the
  // second case the "?" belongs to the fragment and goes too, so the key is joined with "?".
  const Derived derived[] = {
      {"https://h/#section", "wss://h/api/ws/alerts?api_key=s3cret"},
      {"https://h/app/#x?y=1", "wss://h/app/api/ws/alerts?api_key=s3cret"},
      {"http://h:8080/?t=7#f", "ws://h:8080/?t=7/api/ws/alerts&api_key=s3cret"},
  };
  for (const auto& c : derived) {
    const std::string url = qg::build_ws_url_with_auth(qg::derive_ws_url(c.base, "/api/ws/alerts"), "s3cret");
    EXPECT_EQ(url, c.expected) << c.base;
    EXPECT_EQ(quorvane::core::redact_api_key(url).find("s3cret"), std::string::npos) << url;
  }
  // Building drops a fragment by itself too, for an address that did not come from derive_ws_url.
  EXPECT_EQ(qg::build_ws_url_with_auth("wss://h/x#frag", "k"), "wss://h/x?api_key=k");

  // The key as first, middle, last and repeated parameter, inside a fragment, and in text that
  // does not parse as an address.
  const char* logged[] = {
      "wss://h/x?api_key=s3cret",
      "wss://h/x?a=1&api_key=s3cret",
      "wss://h/x?api_key=s3cret&b=2",
      "wss://h/x?a=1&api_key=s3cret&c=3&api_key=s3cret",
      "wss://h/x#frag?api_key=s3cret",
      "wss://h/x?a=1#api_key=s3cret",
      "wss://h/x#&api_key=s3cret&b=2",
      "not a url %zz ?api_key=s3cret",
  };
  for (const char* url : logged)
    EXPECT_EQ(quorvane::core::redact_api_key(url).find("s3cret"), std::string::npos) << url;
  // The whole parameter goes, along with its separator, while the other parameters stay readable.
  EXPECT_EQ(quorvane::core::redact_api_key("wss://h/x?a=1&api_key=s3cret"), "wss://h/x?a=1");
}
