// The back end with protocol "quic" against the local alert server's QUIC listener (certificate from a
// throw-away test CA the back end is told to trust).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "logging.hpp"
#include "startup.hpp"
#include "support.hpp"

using namespace quorvane;
using namespace std::chrono_literals;
using test::AlertServer;
using test::RecordingEmitter;

namespace {

// A burst far beyond the 100 streams the consumer lets the server have open at once, one stream per
// alert: every alert reaches the page once, on the one connection, reported as QUIC.
TEST(QuicStream, BurstOfAlertsArrivesWhole) {
  constexpr std::size_t kAlerts = 1500;
  test::TempDir dir;
  const auto ca = test::make_test_ca(dir);
  AlertServer server({"--alert-rate", "0", "--news-rate", "0", "--pattern-rate", "0", "--burst",
                      std::to_string(kAlerts), "--tls-cert", (ca / "server.pem").string(), "--tls-key",
                      (ca / "server.key").string(), "--quic-port", "0"});
  ASSERT_NE(server.quic_port(), 0);

  gui::RuntimeSettings settings = gui::RuntimeSettings::defaults();
  settings.api_url = server.http_base();
  settings.protocol = "quic";
  settings.quic_url = "quic://127.0.0.1:" + std::to_string(server.quic_port());
  settings.min_tier = "";  // every tier admitted
  settings.max_alerts = 2 * kAlerts;
  settings.audio_alerts = false;
  gui::StartupOverrides overrides;
  overrides.settings = settings;
  overrides.cache_path = dir.path() / "alert_cache.json";
  overrides.tls.extra_ca_file = (ca / "ca.pem").string();

  logging::Capture capture;
  auto app = std::make_shared<RecordingEmitter>();
  {
    test::TestRuntime runtime(2);
    gui::Backend backend = gui::start_backend(runtime.executor(), app, overrides);
    EXPECT_TRUE(app->wait_count("new-alert", kAlerts, 60s)) << app->count("new-alert") << " of " << kAlerts;
    EXPECT_TRUE(gui::shutdown_and_wait(backend, 5s));
    // The wait above ends with the cache writer's last write; the consumer takes the stop on its own strand
    // and may still be on its way to it (slowly so under a sanitizer) while the runtime is running.
    EXPECT_TRUE(test::wait_until([&] { return capture.contains("QUIC alerts: shutdown signal"); }, 10s));
  }
  EXPECT_EQ(app->count("new-alert"), kAlerts);
  bool connected_via_quic = false;
  for (const auto& e : app->named("connection-status")) {
    connected_via_quic |= e.payload == R"({"connected":true,"protocol":"QUIC"})";
  }
  EXPECT_TRUE(connected_via_quic);
  EXPECT_TRUE(capture.contains("QUIC alerts: authenticated"));
  EXPECT_FALSE(capture.contains("QUIC alert error"));
}

}  // namespace
