#include "platform/secrets.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/defaults.h"

namespace {

namespace fs = std::filesystem;

// The child runs inside its own session bus, started by the tests below; nothing here ever talks
// to the keyring of the person running the tests.
constexpr const char* kSessionMode = "PLINTHMARK_SECRETS_TEST_SESSION";
constexpr int kCannotStart = 77;

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

fs::path makeTempDir() {
  char pattern[] = "/tmp/plinthmark-secrets-XXXXXX";
  return mkdtemp(pattern);
}

std::string sessionMode() {
  const char* mode = std::getenv(kSessionMode);
  return mode ? mode : "";
}

// Runs this test binary again, filtered to `filter`, inside a fresh dbus-run-session whose
// session optionally has an unlocked gnome-keyring. Gives the child's exit code.
int runInSession(const std::string& mode, const std::string& filter, bool withKeyring) {
  auto dir = makeTempDir();
  auto script = dir / "session.sh";
  std::ofstream(script) << "set -u\n"
                           "export HOME=\"$1/home\" XDG_DATA_HOME=\"$1/data\" XDG_CONFIG_HOME=\"$1/config\" "
                           "XDG_RUNTIME_DIR=\"$1/run\"\n"
                           "mkdir -p \"$HOME\" \"$XDG_DATA_HOME\" \"$XDG_CONFIG_HOME\" \"$XDG_RUNTIME_DIR\"\n"
                           "chmod 700 \"$XDG_RUNTIME_DIR\"\n"
                           "if [ \"$3\" = keyring ]; then\n"
                           "  command -v gnome-keyring-daemon >/dev/null || exit 77\n"
                           "  printf 'test-login-password' | gnome-keyring-daemon --unlock --components=secrets "
                           ">/dev/null 2>&1 || exit 77\n"
                           "fi\n"
                           "exec \"$2\" --gtest_filter=\"$4\"\n";
  auto self = fs::read_symlink("/proc/self/exe");
  std::string command = "command -v dbus-run-session >/dev/null || exit 77; " + std::string(kSessionMode) + "=" + mode +
                        " dbus-run-session -- sh '" + script.string() + "' '" + dir.string() + "' '" + self.string() +
                        "' " + (withKeyring ? "keyring" : "none") + " '" + filter + "' 2>&1";
  int status = std::system(command.c_str());
  fs::remove_all(dir);
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class SecretFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sessionMode().empty()) GTEST_SKIP() << "runs outside the test session only";
    root_ = makeTempDir();
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plinthmark-test-bus", 1);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(SecretFileTest, WithoutASessionBusSecretsGoToAPrivateFile) {
  auto& store = platform::SecretStore::forDomain("file-domain");
  EXPECT_FALSE(platform::SecretStore::usesSecretService("file-domain"));
  EXPECT_EQ(store.get("oauthAccessToken"), std::nullopt);
  store.set("oauthAccessToken", "access-123");
  EXPECT_EQ(store.get("oauthAccessToken"), "access-123");

  auto file = root_ / "file-domain" / "secrets.json";
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(root_ / "file-domain" / "preferences.json"));

  store.remove("oauthAccessToken");
  EXPECT_EQ(store.get("oauthAccessToken"), std::nullopt);
  EXPECT_EQ(readFile(file).find("access-123"), std::string::npos);
}

TEST(SecretService, KeepsSecretsInARealKeyring) {
  if (!sessionMode().empty()) GTEST_SKIP() << "runs outside the test session only";
  int code = runInSession("keyring", "SecretServiceSession.*", true);
  if (code == kCannotStart) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon could not start here";
  EXPECT_EQ(code, 0) << "the test session failed; its output is above";
}

TEST(SecretService, FallsBackToTheFileWhenTheServiceNeverAnswers) {
  if (!sessionMode().empty()) GTEST_SKIP() << "runs outside the test session only";
  int code = runInSession("silent", "SilentSecretServiceSession.*", false);
  if (code == kCannotStart) GTEST_SKIP() << "dbus-run-session could not start here";
  EXPECT_EQ(code, 0) << "the test session failed; its output is above";
}

std::optional<std::string> lookUpInKeyring(const char* domain, const char* key) {
  static const SecretSchema schema = {"com.plinthmark.Secret",
                                      SECRET_SCHEMA_NONE,
                                      {{"domain", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(&schema, nullptr, &error, "domain", domain, "key", key, nullptr);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  if (!secret) return std::nullopt;
  std::string value(secret);
  secret_password_free(secret);
  return value;
}

class SecretServiceSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sessionMode() != "keyring")
      GTEST_SKIP() << "runs inside the session of SecretService.KeepsSecretsInARealKeyring";
  }
  fs::path secretFile(const char* domain) { return platform::Defaults::folderForDomain(domain) / "secrets.json"; }
};

TEST_F(SecretServiceSession, StoresReadsAndRemovesInTheKeyringOnly) {
  auto& store = platform::SecretStore::forDomain("keyring-domain");
  ASSERT_TRUE(platform::SecretStore::usesSecretService("keyring-domain"));
  store.set("oauthRefreshToken", "refresh-xyz");
  EXPECT_EQ(store.get("oauthRefreshToken"), "refresh-xyz");
  EXPECT_EQ(lookUpInKeyring("keyring-domain", "oauthRefreshToken"), "refresh-xyz");
  EXPECT_EQ(lookUpInKeyring("other-domain", "oauthRefreshToken"), std::nullopt);
  EXPECT_EQ(readFile(secretFile("keyring-domain")).find("refresh-xyz"), std::string::npos);

  store.set("oauthRefreshToken", "refresh-2");
  EXPECT_EQ(store.get("oauthRefreshToken"), "refresh-2");
  store.remove("oauthRefreshToken");
  EXPECT_EQ(store.get("oauthRefreshToken"), std::nullopt);
  EXPECT_EQ(lookUpInKeyring("keyring-domain", "oauthRefreshToken"), std::nullopt);
}

TEST_F(SecretServiceSession, MovesASecretFromTheFileIntoTheKeyringOnTheNextWrite) {
  // Written while there was no Secret Service.
  platform::Defaults file(secretFile("moving-domain"));
  file.setObject("personalAccessToken", "pat-old");

  auto& store = platform::SecretStore::forDomain("moving-domain");
  ASSERT_TRUE(platform::SecretStore::usesSecretService("moving-domain"));
  EXPECT_EQ(store.get("personalAccessToken"), "pat-old");
  store.set("personalAccessToken", "pat-new");
  EXPECT_EQ(store.get("personalAccessToken"), "pat-new");
  EXPECT_EQ(file.stringForKey("personalAccessToken"), std::nullopt);
  EXPECT_EQ(readFile(secretFile("moving-domain")).find("pat-"), std::string::npos);
}

// Owns the Secret Service's name on the bus and swallows every call to it.
GDBusMessage* dropMethodCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

TEST(SilentSecretServiceSession, UsesTheFileWithinTheDeadline) {
  if (sessionMode() != "silent") GTEST_SKIP() << "runs inside the session of SecretService.FallsBackToTheFile...";
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_TRUE(address) << error->message;
  GDBusConnection* owner = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  ASSERT_TRUE(owner) << error->message;
  g_dbus_connection_add_filter(owner, dropMethodCalls, nullptr, nullptr);
  GVariant* reply =
      g_dbus_connection_call_sync(owner, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_TRUE(reply) << error->message;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  ASSERT_EQ(result, 1u) << "could not become the primary owner of org.freedesktop.secrets";

  auto& store = platform::SecretStore::forDomain("silent-domain");
  EXPECT_FALSE(platform::SecretStore::usesSecretService("silent-domain"));
  store.set("oauthAccessToken", "access-silent");
  EXPECT_EQ(store.get("oauthAccessToken"), "access-silent");
  g_object_unref(owner);
}

}  // namespace
