// Secrets in a program that links neither libsecret nor GLib, as the plug-in is built: where no bus
// can be reached, the keyring library must never be loaded; where one may be, a keyring library that
// cannot be found is an error the user reads, never a switch to the file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/defaults.h"
#include "platform/secrets.h"
#include "support/mapped_libraries.h"
#include "support/read_file.h"
#include "support/unix_socket.h"

namespace {

namespace fs = std::filesystem;

using testing_files::readFile;

const char* const kKeyringLibraries[] = {"libplinthmark_keyring", "libsecret-1", "libgio-2.0", "libglib-2.0",
                                         "libgobject-2.0"};

class SecretsWithoutKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/plinthmark-secrets-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    for (const char* library : kKeyringLibraries) {
      ASSERT_FALSE(testing_libraries::isMapped(library)) << library << " is linked into the test program";
    }
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(SecretsWithoutKeyringTest, WithNoReachableBusTheFileIsTheStoreAndNoKeyringIsLoaded) {
  std::ofstream(root_ / "regular") << "not a socket";
  const std::string address =
      "unix:path=" + (root_ / "missing").string() + ";unix:path=" + (root_ / "regular").string();
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  auto& store = platform::SecretStore::forDomain("unreachable-domain");
  EXPECT_FALSE(platform::SecretStore::usesSecretService("unreachable-domain"));
  store.set("oauthRefreshToken", "refresh-file");
  EXPECT_EQ(store.get("oauthRefreshToken"), "refresh-file");
  EXPECT_NE(readFile(platform::Defaults::folderForDomain("unreachable-domain") / "secrets.json").find("refresh-file"),
            std::string::npos);
  store.remove("oauthRefreshToken");
  EXPECT_EQ(store.get("oauthRefreshToken"), std::nullopt);

  for (const char* library : kKeyringLibraries) EXPECT_FALSE(testing_libraries::isMapped(library)) << library;
}

TEST_F(SecretsWithoutKeyringTest, WithABusButNoKeyringLibraryEveryCallSaysWhichLibraryIsMissing) {
  // A socket nobody listens on: this check cannot tell it from a live bus.
  ASSERT_TRUE(testing_socket::makeSocketFile(root_ / "bus"));
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "bus").string()).c_str(), 1);
  // Written while there was no bus; it must survive until a keyring takes it.
  const auto file = platform::Defaults::folderForDomain("unloadable-domain") / "secrets.json";
  platform::Defaults(file).setObject("oauthRefreshToken", "refresh-old");

  auto& store = platform::SecretStore::forDomain("unloadable-domain");
  if (testing_libraries::isMapped("libplinthmark_keyring"))
    GTEST_SKIP() << "the keyring library was found through the environment's library path";
  EXPECT_TRUE(platform::SecretStore::usesSecretService("unloadable-domain"));
  const auto refused = [&](const std::function<void()>& operation, const char* what) {
    try {
      operation();
      ADD_FAILURE() << what << " succeeded";
    } catch (const platform::SecretStoreError& error) {
      EXPECT_NE(std::string(error.what()).find("libplinthmark_keyring.so"), std::string::npos) << error.what();
    }
  };
  refused([&] { store.get("oauthRefreshToken"); }, "get");
  refused([&] { store.set("oauthAccessToken", "access-new"); }, "set");
  EXPECT_EQ(store.everyCopy("oauthRefreshToken"), std::vector<std::string>{"refresh-old"});
  EXPECT_EQ(readFile(file).find("access-new"), std::string::npos) << "a secret went to the file";
  refused([&] { store.remove("oauthRefreshToken"); }, "remove");
  for (const char* library : kKeyringLibraries) EXPECT_FALSE(testing_libraries::isMapped(library)) << library;
}

}  // namespace
