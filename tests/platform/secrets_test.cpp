/*
 * Tests that SecretStore keeps each domain's secrets either in a private secrets.json or in the
 * Secret Service keyring, and that a keyring that is locked, stopped or silent is reported as an
 * error rather than replaced by the file. Tests that need a keyring come in pairs. An outer test
 * runs outside any session and calls runInSession with a mode and a test filter. The inner tests
 * it selects skip unless sessionMode() returns their mode. Two helpers check results without going
 * through the store: lookUpInKeyring reads the keyring directly through libsecret, and
 * expectRefusedWithoutTheFile requires exact error messages and no copy in the file.
 */
#include "platform/secrets.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/run_program.h"
#include "platform/defaults.h"
#include "support/keyring_session.h"
#include "support/mapped_libraries.h"
#include "support/read_file.h"

namespace {

namespace fs = std::filesystem;

using testing_keyring::kCannotStart;
using testing_keyring::makeTempDir;
using testing_keyring::runInSession;
using testing_keyring::sessionMode;

using testing_files::readFile;

// Each test gets a fresh config root, so its domain folder starts empty, and a session bus address
// that cannot be connected to, so the store has no Secret Service to use.
class SecretFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // When the test is skipped, root_ stays empty and TearDown removes nothing.
    if (!sessionMode().empty()) GTEST_SKIP() << "runs outside the test session only";
    root_ = makeTempDir();
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    // Replacing the address rather than unsetting it keeps any real session bus out of reach; the
    // assertion that usesSecretService is false depends on this.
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

  // The file lives in the domain folder under XDG_CONFIG_HOME and must be readable and writable by
  // the owner only.
  auto file = root_ / "file-domain" / "secrets.json";
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Secrets are kept apart from preferences, so storing a secret must not create preferences.json
  // beside it.
  EXPECT_FALSE(fs::exists(root_ / "file-domain" / "preferences.json"));

  store.remove("oauthAccessToken");
  EXPECT_EQ(store.get("oauthAccessToken"), std::nullopt);
  // After remove, the old value must be gone from the file's text, not just from get.
  EXPECT_EQ(readFile(file).find("access-123"), std::string::npos);
}

TEST_F(SecretFileTest, ALinkPlantedAtTheSecretsPathIsNeitherFollowedNorCopiedFrom) {
  const auto folder = root_ / "link-domain";
  fs::create_directories(folder);
  const auto elsewhere = root_ / "elsewhere.json";
  const std::string planted = R"({"oauthRefreshToken": "planted-refresh"})";
  std::ofstream(elsewhere) << planted;
  fs::create_symlink(elsewhere, folder / "secrets.json");
  // The lock path is a link too; if the store created its lock by following it, lock-elsewhere
  // would appear, which the check further down rules out.
  fs::create_symlink(root_ / "lock-elsewhere", folder / "secrets.json.lock");

  auto& store = platform::SecretStore::forDomain("link-domain");
  // The planted token must not be read through the link, nor reported as a copy by everyCopy.
  EXPECT_EQ(store.get("oauthRefreshToken"), std::nullopt);
  EXPECT_TRUE(store.everyCopy("oauthRefreshToken").empty());
  // set may either throw or succeed; either outcome is accepted as long as the checks below hold.
  try {
    store.set("oauthAccessToken", "access-new");
  } catch (const std::exception&) {
    // Refusing to write beside a planted link is as good as not following it.
  }
  EXPECT_EQ(readFile(elsewhere), planted);
  EXPECT_FALSE(fs::exists(root_ / "lock-elsewhere"));
  // Either the link is still there, untouched, or a file of our own took its place without its content.
  if (!fs::is_symlink(folder / "secrets.json")) {
    EXPECT_EQ(readFile(folder / "secrets.json").find("planted-refresh"), std::string::npos);
  }
}

// Runs the SecretServiceSession tests in a child session in "keyring" mode; kCannotStart means the
// tools are missing and the test skips, while any other nonzero code is that session's failure.
TEST(SecretService, KeepsSecretsInARealKeyring) {
  if (!sessionMode().empty()) GTEST_SKIP() << "runs outside the test session only";
  int code = runInSession("keyring", "SecretServiceSession.*", true);
  if (code == kCannotStart) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon could not start here";
  EXPECT_EQ(code, 0) << "the test session failed; its output is above";
}

TEST(SecretService, ALockedKeyringIsAnErrorNeverASwitchToTheFile) {
  if (!sessionMode().empty()) GTEST_SKIP() << "runs outside the test session only";
  int code = runInSession("locked", "LockedKeyringSession.*", true);
  if (code == kCannotStart) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon could not start here";
  EXPECT_EQ(code, 0) << "the test session failed; its output is above";
}

TEST(SecretService, AStoppedKeyringIsAnErrorNeverASwitchToTheFile) {
  if (!sessionMode().empty()) GTEST_SKIP() << "runs outside the test session only";
  int code = runInSession("stopped", "StoppedKeyringSession.*", true);
  if (code == kCannotStart) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon could not start here";
  EXPECT_EQ(code, 0) << "the test session failed; its output is above";
}

TEST(SecretService, ABusThatDoesNotAnswerIsAnErrorNeverASwitchToTheFile) {
  if (!sessionMode().empty()) GTEST_SKIP() << "runs outside the test session only";
  int code = runInSession("stopped-bus", "StoppedBusSession.*", true);
  if (code == kCannotStart) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon could not start here";
  EXPECT_EQ(code, 0) << "the test session failed; its output is above";
}

// Unlike the other outer tests, this one passes false as the last argument, and its skip message
// names only dbus-run-session.
TEST(SecretService, AServiceThatNeverAnswersIsAnErrorWithinTheDeadline) {
  if (!sessionMode().empty()) GTEST_SKIP() << "runs outside the test session only";
  int code = runInSession("silent", "SilentSecretServiceSession.*", false);
  if (code == kCannotStart) GTEST_SKIP() << "dbus-run-session could not start here";
  EXPECT_EQ(code, 0) << "the test session failed; its output is above";
}

// Reads straight from the keyring with libsecret, so a test can see where the store really put a
// value. The schema has SECRET_SCHEMA_NONE flags, so libsecret also matches on the schema name.
// The name and the two attributes therefore have to match the items the store writes, or nothing
// is found.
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
  // A lookup error is recorded as a test failure, but the function still returns whatever secret
  // came back, normally none.
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  // When no item matches, the result is nullptr with no error.
  if (!secret) return std::nullopt;
  std::string value(secret);
  secret_password_free(secret);
  return value;
}

// Skips unless the child session runs in "keyring" mode; secretFile gives the path the file-based
// store would use for a domain.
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
  EXPECT_TRUE(testing_libraries::isMapped("libplinthmark_keyring.so")) << "the keyring library was not loaded";
  store.set("oauthRefreshToken", "refresh-xyz");
  EXPECT_EQ(store.get("oauthRefreshToken"), "refresh-xyz");
  // Items are keyed by domain, so the same key under another domain must not be found.
  EXPECT_EQ(lookUpInKeyring("keyring-domain", "oauthRefreshToken"), "refresh-xyz");
  EXPECT_EQ(lookUpInKeyring("other-domain", "oauthRefreshToken"), std::nullopt);
  EXPECT_EQ(readFile(secretFile("keyring-domain")).find("refresh-xyz"), std::string::npos);

  store.set("oauthRefreshToken", "refresh-2");
  EXPECT_EQ(store.get("oauthRefreshToken"), "refresh-2");
  store.remove("oauthRefreshToken");
  EXPECT_EQ(store.get("oauthRefreshToken"), std::nullopt);
  EXPECT_EQ(lookUpInKeyring("keyring-domain", "oauthRefreshToken"), std::nullopt);
}

// Seeds the file through Defaults as if written without a keyring. The store must read that old
// value, then on set move the secret into the keyring and clear the key from the file.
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
  // Installed as a filter on the connection that owns the name. An incoming method call is
  // released and nullptr is returned, which drops it, so callers get neither a reply nor an error
  // and only their own timeout ends the wait. Every other message passes through.
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

// The keyring must refuse every operation with a sentence, and the file must never stand in.
void expectRefusedWithoutTheFile(const char* domain, const std::string& message) {
  // Each of get, set and remove must throw SecretStoreError with exactly this message. An
  // operation that returns normally is a failure, and any other exception type escapes to gtest as
  // a failure.
  auto& store = platform::SecretStore::forDomain(domain);
  ASSERT_TRUE(platform::SecretStore::usesSecretService(domain));
  const auto refused = [&](const std::function<void()>& operation, const char* what) {
    try {
      operation();
      ADD_FAILURE() << what << " succeeded";
    } catch (const platform::SecretStoreError& error) {
      EXPECT_EQ(error.what(), message) << what;
    }
  };
  refused([&] { store.get("oauthRefreshToken"); }, "get");
  refused([&] { store.set("oauthRefreshToken", "refresh-new"); }, "set");
  refused([&] { store.remove("oauthRefreshToken"); }, "remove");
  // Neither the old value nor the new one may turn up as a copy or in the file's text.
  EXPECT_TRUE(store.everyCopy("oauthRefreshToken").empty());
  const auto file = platform::Defaults::folderForDomain(domain) / "secrets.json";
  EXPECT_EQ(readFile(file).find("refresh-"), std::string::npos) << "a secret went to the file";
}

// The same message is expected from a keyring locked on purpose and from one the bus restarted
// after a kill.
constexpr const char* kLocked = "The keyring is locked: unlock it and try again.";

// Stores through the store and confirms with libsecret, so a later refusal cannot come from an
// empty keyring. A failed ASSERT_ here leaves only this helper, not the calling test.
void storeInKeyring(const char* domain, const char* key, const char* secret) {
  auto& store = platform::SecretStore::forDomain(domain);
  ASSERT_TRUE(platform::SecretStore::usesSecretService(domain));
  store.set(key, secret);
  ASSERT_EQ(lookUpInKeyring(domain, key), secret);
}

TEST(LockedKeyringSession, RefusesToReadWriteOrClear) {
  if (sessionMode() != "locked") GTEST_SKIP() << "runs inside the session of SecretService.ALockedKeyring...";
  storeInKeyring("locked-domain", "oauthRefreshToken", "refresh-old");

  // An empty result is required before the refusals are checked.
  ASSERT_EQ(testing_keyring::lockDefaultCollection(), "");

  expectRefusedWithoutTheFile("locked-domain", kLocked);
}

// The process that owns a bus name.
pid_t ownerOf(const char* name) {
  // Asks the bus daemon which process owns the name, waiting up to 5000 ms. Both a missing bus and
  // a failed call, such as a name nobody owns, give 0. The wait loop in the stopped-keyring test
  // relies on this: once the daemon is gone, 0 no longer equals its pid.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return 0;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_error_free(error);
    return 0;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

TEST(StoppedKeyringSession, TheKeyringStartedAgainIsLockedAndRefusesEverything) {
  if (sessionMode() != "stopped") GTEST_SKIP() << "runs inside the session of SecretService.AStoppedKeyring...";
  storeInKeyring("stopped-domain", "oauthRefreshToken", "refresh-old");
  const pid_t daemon = ownerOf("org.freedesktop.secrets");
  ASSERT_GT(daemon, 0);
  // SIGKILL gives the daemon no chance to hand over or clean up.
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  // Gone once the bus no longer names it as the owner.
  while (ownerOf("org.freedesktop.secrets") == daemon) std::this_thread::yield();

  // The bus starts the service again on the next call; its keyring is locked until someone logs in.
  expectRefusedWithoutTheFile("stopped-domain", kLocked);
}

// Opens a connection of its own, filters it, and takes the Secret Service name, so calls to the
// service arrive and are never answered.
TEST(SilentSecretServiceSession, EveryOperationFailsWithinTheDeadline) {
  if (sessionMode() != "silent") GTEST_SKIP() << "runs inside the session of SecretService.AServiceThatNeverAnswers...";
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
  // The filter is in place before the name is owned, so no call to the name can be answered.
  g_dbus_connection_add_filter(owner, dropMethodCalls, nullptr, nullptr);
  GVariant* reply =
      g_dbus_connection_call_sync(owner, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_TRUE(reply) << error->message;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // A reply of 1 means this connection is now the primary owner; anything else would leave the
  // real service answering.
  ASSERT_EQ(result, 1u) << "could not become the primary owner of org.freedesktop.secrets";

  // The expected sentence differs from kLocked: here the service never answers, rather than
  // refusing.
  expectRefusedWithoutTheFile("silent-domain", "The keyring does not answer: make sure it is running, then try again.");
  // The connection stays open until all the checks have run, so the name stays owned throughout.
  g_object_unref(owner);
}

// The bus daemon of this session: dbus-run-session started it beside this program.
pid_t sessionBusDaemon() {
  // Scans numeric /proc entries. A process name can contain spaces or parentheses, so the name is
  // taken between the first '(' and the last ')'. State and parent pid follow ") ". For example,
  // "1234 (dbus-daemon) S 1200 ..." gives state S and parent 1200, which matches when this
  // process's parent is 1200. Returns 0 if nothing matches.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    const auto open = stat.find('(');
    if (open == std::string::npos || close == std::string::npos) continue;
    // close + 2 skips the ')' and the space after it.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getppid() && stat.substr(open + 1, close - open - 1) == "dbus-daemon") return std::stoi(name);
  }
  return 0;
}

// Freezes the session bus with SIGSTOP, so the program's call gets no answer, then resumes it and
// stores the same token again through the same bus.
TEST(StoppedBusSession, StoringATokenFailsNamingTheKeyringAndWritesNoFile) {
  if (sessionMode() != "stopped-bus") GTEST_SKIP() << "runs inside the session of SecretService.ABusThatDoesNot...";
  const pid_t bus = sessionBusDaemon();
  ASSERT_GT(bus, 0) << "no dbus-daemon beside this test";
  // The child program sees only these variables, taken from this session, so it uses the same bus
  // and config folders.
  std::map<std::string, std::string> env;
  // TSAN_OPTIONS: under ThreadSanitizer the program needs the suppressions for Debian's libraries too.
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                           "PATH", "PLINTHMARK_BUILD_DIR", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  env["NO_COLOR"] = "1";
  // Nobody needs five seconds to learn that nobody answers.
  env["PLINTHMARK_KEYRING_TIMEOUT"] = "0.3";
  // The secrets path mirrors the file store's layout under the copied XDG_CONFIG_HOME.
  const fs::path program = testing_host::buildDir() / "plinthmark";
  const fs::path secrets = fs::path(env["XDG_CONFIG_HOME"]) / "plinthmark" / "secrets.json";

  // The bus is stopped for exactly one run and resumed before any check, so a failing expectation
  // does not leave it frozen.
  ASSERT_EQ(::kill(bus, SIGSTOP), 0);
  const testing_host::Outcome refused = testing_host::runProgram(program, {"set", "token"}, env, "pat-stopped-bus\n");
  ASSERT_EQ(::kill(bus, SIGCONT), 0);
  // Exit status 1, the bus-specific sentence, and no "stored" on stdout together show the write
  // was refused, not redirected.
  EXPECT_EQ(refused.exitStatus, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("The keyring cannot be reached: the session bus does not answer."), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.out.find("stored"), std::string::npos) << refused.out;
  EXPECT_EQ(readFile(secrets).find("pat-stopped-bus"), std::string::npos) << "the token went to the file";

  // The same bus, answering again, takes it into the keyring.
  const testing_host::Outcome stored = testing_host::runProgram(program, {"set", "token"}, env, "pat-stopped-bus\n");
  EXPECT_EQ(stored.exitStatus, 0) << stored.out << stored.err;
  // The program keeps the token under the "plinthmark" domain and the personalAccessToken key.
  // find is used so the check holds whether or not the newline from stdin was kept, and
  // value_or("") turns a missing item into a failed find.
  EXPECT_NE(lookUpInKeyring("plinthmark", "personalAccessToken").value_or("").find("pat-stopped-bus"),
            std::string::npos);
  EXPECT_EQ(readFile(secrets).find("pat-stopped-bus"), std::string::npos);
}

}  // namespace
