// The API key in a real Secret Service (gnome-keyring inside a private D-Bus session started by the test
// itself), and the behaviour without any D-Bus session.

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "credentials.hpp"
#include "logging.hpp"

namespace qg = quorvane::gui;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSessionMarker = "QUORVANE_TEST_KEYRING_SESSION";

// Set only in the child that runs inside the private session; holds the path of a file to write on success.
const char* session_marker() { return std::getenv(kSessionMarker); }

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "quorvane-keyring-XXXXXX").string();
  EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

std::string self_exe() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Number of items in the store that carry our entry's attributes.
int stored_items() {
  GError* err = nullptr;
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(qg::kKeyringService.data()));
  g_hash_table_insert(attrs, const_cast<char*>("username"), const_cast<char*>(qg::kKeyringUser.data()));
  GList* items = secret_service_search_sync(nullptr, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &err);
  int n = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attrs);
  if (err != nullptr) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
  }
  return n;
}

}  // namespace

// Runs the KeyringSession tests in a child process inside dbus-run-session with an unlocked login keyring
// in a private home folder.
TEST(Keyring, RoundTripInRealSecretService) {
  if (session_marker() != nullptr) GTEST_SKIP() << "parent-side test";
  fs::path home = make_temp_dir();
  fs::create_directories(home / "data");
  fs::create_directories(home / "runtime");
  fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  fs::path marker = home / "passed";
  std::string cmd = "env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY HOME='" + home.string() +
                    "' XDG_DATA_HOME='" + (home / "data").string() + "' XDG_RUNTIME_DIR='" +
                    (home / "runtime").string() + "' " + kSessionMarker + "='" + marker.string() +
                    "' timeout 120 dbus-run-session -- sh -c "
                    "'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
                    "exec \"$0\" --gtest_filter=KeyringSession.*' '" +
                    self_exe() + "' </dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "child status " << rc;
  EXPECT_TRUE(fs::exists(marker)) << "the session tests did not run to the end";
  // The keyring daemon may still be removing its socket folder while it exits.
  std::error_code ec;
  fs::remove_all(home, ec);
}

// Runs only in the child inside the private session; registered there only (see below).
void store_read_replace_empty_delete() {
  quorvane::logging::Capture cap;

  EXPECT_EQ(qg::read_api_key(), std::nullopt) << "no entry yet";
  ASSERT_TRUE(qg::keyring_set("k3y&with#odd=chars"));
  EXPECT_EQ(qg::read_api_key(), "k3y&with#odd=chars");

  ASSERT_TRUE(qg::keyring_set("replaced-\xc3\xa9"));
  EXPECT_EQ(qg::read_api_key(), "replaced-\xc3\xa9");
  EXPECT_EQ(stored_items(), 1) << "storing replaces the one entry";

  ASSERT_TRUE(qg::keyring_set(""));
  EXPECT_EQ(qg::read_api_key(), std::optional<std::string>("")) << "an empty key is present but empty";

  qg::delete_api_key();
  EXPECT_EQ(qg::read_api_key(), std::nullopt);
  EXPECT_EQ(stored_items(), 0);
  qg::delete_api_key();  // nothing to delete: silent
  EXPECT_EQ(qg::read_api_key(), std::nullopt);

  // The synchronous calls work from a worker thread as well.
  std::optional<std::string> from_thread;
  std::thread([&] {
    if (qg::keyring_set("worker")) from_thread = qg::read_api_key();
    qg::delete_api_key();
  }).join();
  EXPECT_EQ(from_thread, "worker");

  EXPECT_TRUE(cap.lines().empty()) << "none of these paths logs: " << cap.lines().front();
  if (!testing::Test::HasFailure()) std::ofstream(session_marker()) << "ok";
}

namespace {
class SessionTest : public testing::Test {
 public:
  void TestBody() override { store_read_replace_empty_delete(); }
};
const bool session_test_registered = [] {
  if (session_marker() != nullptr)
    testing::RegisterTest("KeyringSession", "StoreReadReplaceEmptyDelete", nullptr, nullptr, __FILE__,
                          __LINE__, []() -> testing::Test* { return new SessionTest; });
  return true;
}();
}  // namespace

TEST(Keyring, WithoutSessionBusNoKeyAndOneWarning) {
  if (session_marker() != nullptr) GTEST_SKIP() << "parent-side test";
  fs::path runtime = make_temp_dir();
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);  // no "bus" socket here
  quorvane::logging::Capture cap;

  EXPECT_EQ(qg::read_api_key(), std::nullopt);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Failed to create keyring entry: "), std::string::npos) << lines[0];

  EXPECT_FALSE(qg::keyring_set("key"));
  qg::delete_api_key();
  EXPECT_EQ(cap.lines().size(), 1u) << "storing and deleting log nothing";
  fs::remove_all(runtime);
}
