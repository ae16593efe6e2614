// A fresh session bus, optionally with a real gnome-keyring, in which a test binary runs again
// under a filter. Nothing run there ever talks to the keyring of the person running the tests.
#pragma once

#include <libsecret/secret.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace testing_keyring {

namespace fs = std::filesystem;

inline constexpr const char* kSessionMode = "PLINTHMARK_SECRETS_TEST_SESSION";
// The exit code of a session that could not start here (no dbus-run-session or gnome-keyring).
inline constexpr int kCannotStart = 77;

inline fs::path makeTempDir() {
  char pattern[] = "/tmp/plinthmark-secrets-XXXXXX";
  return mkdtemp(pattern);
}

inline std::string sessionMode() {
  const char* mode = std::getenv(kSessionMode);
  return mode ? mode : "";
}

// Runs this test binary again, filtered to `filter`, inside a fresh dbus-run-session whose
// session optionally has an unlocked gnome-keyring. Gives the child's exit code.
inline int runInSession(const std::string& mode, const std::string& filter, bool withKeyring) {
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
  // The bus gets the private folders too: a service it starts on demand must never find the
  // keyring of the person running the tests.
  for (const char* sub : {"home", "data", "config", "run"}) fs::create_directories(dir / sub);
  fs::permissions(dir / "run", fs::perms::owner_all);
  const std::string folders = "HOME='" + (dir / "home").string() + "' XDG_DATA_HOME='" + (dir / "data").string() +
                              "' XDG_CONFIG_HOME='" + (dir / "config").string() + "' XDG_RUNTIME_DIR='" +
                              (dir / "run").string() + "' ";
  std::string command = "command -v dbus-run-session >/dev/null || exit 77; " + folders + std::string(kSessionMode) +
                        "=" + mode + " dbus-run-session -- sh '" + script.string() + "' '" + dir.string() + "' '" +
                        self.string() + "' " + (withKeyring ? "keyring" : "none") + " '" + filter + "' 2>&1";
  int status = std::system(command.c_str());
  fs::remove_all(dir);
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Locks the keyring's default collection, as logging out or a screen lock does. Gives an error
// text, empty on success.
inline std::string lockDefaultCollection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  SecretCollection* collection = service ? secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                            SECRET_COLLECTION_NONE, nullptr, &error)
                                         : nullptr;
  std::string failure;
  if (collection) {
    GList* objects = g_list_append(nullptr, collection);
    if (secret_service_lock_sync(service, objects, nullptr, nullptr, &error) < 1 && !error) failure = "nothing locked";
    g_list_free(objects);
    g_object_unref(collection);
  } else if (!error) {
    failure = "no default collection";
  }
  if (error) {
    failure = error->message;
    g_error_free(error);
  }
  if (service) g_object_unref(service);
  return failure;
}

}  // namespace testing_keyring
