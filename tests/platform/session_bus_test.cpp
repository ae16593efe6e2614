/*
 * Checks how the platform judges whether a session bus may be reached, without loading any bus
 * library. busAddressMayConnect reads a D-Bus address list and answers false only when every entry
 * is a unix:path naming nothing, a regular file or a folder. sessionBusMayExist asks the runtime
 * folder only when DBUS_SESSION_BUS_ADDRESS is unset. The fixture builds the paths both tests read
 * under a fresh temporary folder, removed after each test: a socket file, a socket inside a folder
 * whose name has a space, and a regular file.
 */
#include "platform/session_bus.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/keyring_session.h"
#include "support/scoped_env.h"
#include "support/unix_socket.h"

namespace {

namespace fs = std::filesystem;

class SessionBusAddressTest : public ::testing::Test {
 protected:
  // Both socket files must exist before any case runs, since addresses naming them are expected to
  // count as a bus. The folder named with a space lets the escaped and plain spellings reach the
  // same socket.
  void SetUp() override {
    root_ = testing_keyring::makeTempDir();
    ASSERT_TRUE(testing_socket::makeSocketFile(root_ / "bus"));
    fs::create_directories(root_ / "a folder");
    ASSERT_TRUE(testing_socket::makeSocketFile(root_ / "a folder" / "bus"));
    std::ofstream(root_ / "regular") << "not a socket";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(SessionBusAddressTest, OnlyUnixPathsToSomethingOtherThanASocketRuleOutABus) {
  const std::string dir = root_.string();
  const std::string socket = "unix:path=" + dir + "/bus";
  const std::string missing = "unix:path=" + dir + "/missing";
  const std::string regular = "unix:path=" + dir + "/regular";
  struct Case {
    std::string address;
    bool mayConnect;
  };
  // Entries are split on ';' and one entry that may connect is enough: missing;regular gives
  // false, while missing;socket and socket;missing both give true. Anything this check cannot read
  // answers true, leaving the verdict to the bus library.
  const Case cases[] = {
      {"", false},
      {";", false},
      {missing, false},
      {regular, false},
      {"unix:path=" + dir, false},  // a folder
      {"unix:path=", false},
      {socket, true},
      {socket + ",guid=0123456789abcdef0123456789abcdef", true},
      {missing + ",guid=0123456789abcdef0123456789abcdef", false},
      {missing + ";" + regular, false},
      {missing + ";" + regular + ";", false},
      {missing + ";" + socket, true},
      {socket + ";" + missing, true},
      // %-escaped bytes, in the path and in a folder's name.
      {"unix:path=" + dir + "/a%20folder/bus", true},
      {"unix:path=" + dir + "%2fbus", true},
      {"unix:path=" + dir + "/a%20folder/missing", false},
      {"unix:path=" + dir + "/a folder/bus", true},
      // Escapes this check cannot read, and transports only the bus library can judge.
      {"unix:path=" + dir + "/bus%2", true},
      {"unix:path=" + dir + "/%zzbus", true},
      {"unix:abstract=/tmp/dbus-plinthmark-test", true},
      {missing + ";unix:abstract=/tmp/dbus-plinthmark-test", true},
      {"unix:tmpdir=/tmp", true},
      {"unix:runtime=yes", true},
      {"tcp:host=127.0.0.1,port=1", true},
      {missing + ";tcp:host=127.0.0.1,port=1", true},
      {"nonce-tcp:host=127.0.0.1,port=1,noncefile=/tmp/nonce", true},
      {"unixexec:path=/bin/true", true},
      {"autolaunch:", true},
      {"launchd:env=DBUS_LAUNCHD_SESSION_BUS_SOCKET", true},
      {"not an address", true},
      {missing + ",path=" + dir + "/bus", true},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(platform::busAddressMayConnect(each.address), each.mayConnect) << each.address;
  }
}

TEST_F(SessionBusAddressTest, WithoutAnAddressOnlyTheRuntimeFoldersSocketCounts) {
  struct Case {
    std::optional<std::string> address;
    std::optional<std::string> runtime;
    bool mayExist;
  };
  // With the address unset, the answer rests on a socket named bus in XDG_RUNTIME_DIR. root_ and
  // its inner folder both hold one, while a missing, empty or relative runtime folder gives false.
  const Case cases[] = {
      {std::nullopt, root_.string(), true},
      {std::nullopt, (root_ / "a folder").string(), true},
      {std::nullopt, (root_ / "nowhere").string(), false},
      {std::nullopt, std::nullopt, false},
      {std::nullopt, "", false},
      {std::nullopt, "relative", false},
      // An address set, even an empty one, is the session's word: the runtime folder is not asked.
      {"", root_.string(), false},
      {"unix:path=" + (root_ / "missing").string(), root_.string(), false},
      {"unix:path=" + (root_ / "bus").string(), std::nullopt, true},
  };
  for (const auto& each : cases) {
    // The cases use std::nullopt for a variable that is unset, as the failure message prints it.
    testing_env::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", each.address);
    testing_env::ScopedEnv runtime("XDG_RUNTIME_DIR", each.runtime);
    EXPECT_EQ(platform::sessionBusMayExist(), each.mayExist)
        << "address " << each.address.value_or("(unset)") << ", runtime " << each.runtime.value_or("(unset)");
  }
}

}  // namespace
