// The secrets file as anything may have left it: whatever its bytes, reading it never throws and
// never crashes, and a secret written afterwards reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/defaults.h"
#include "platform/secrets.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr const char* kDomain = "fuzz-secrets";
const char* const kKeys[] = {"personalAccessToken", "oauthAccessToken", "oauthRefreshToken"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // A scratch folder and no session bus: the file is the store, never the user's keyring.
  static const testing_support::TempFolder home;  // removed when the run ends with exit()
  setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto folder = platform::Defaults::folderForDomain(kDomain);
  // A corrupt file is set aside beside the store; start each input from an empty folder.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "secrets.json", std::ios::binary).write(reinterpret_cast<const char*>(data), size);

  auto& store = platform::SecretStore::forDomain(kDomain);
  if (platform::SecretStore::usesSecretService(kDomain)) std::abort();
  for (const char* key : kKeys) {
    store.get(key);
    store.everyCopy(key);
  }
  store.set("oauthAccessToken", "fuzz-access");
  if (store.get("oauthAccessToken") != "fuzz-access") std::abort();
  store.remove("oauthAccessToken");
  if (store.get("oauthAccessToken")) std::abort();
  return 0;
}
