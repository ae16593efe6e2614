#include "platform/secrets.h"

#include <map>
#include <mutex>

#include "platform/defaults.h"

namespace platform {
namespace {

// A 0600 JSON file beside the domain's preferences, with the same atomic, locked writes.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path file) : defaults_(std::move(file)) {}

  std::optional<std::string> get(std::string_view key) override { return defaults_.stringForKey(key); }
  void set(std::string_view key, std::string_view secret) override {
    defaults_.setObject(key, nlohmann::json(std::string(secret)));
  }
  void remove(std::string_view key) override { defaults_.removeObject(key); }

 private:
  Defaults defaults_;
};

}  // namespace

SecretStore& SecretStore::forDomain(std::string_view domain) {
  static std::mutex mutex;
  static auto* stores = new std::map<std::string, std::unique_ptr<SecretStore>, std::less<>>();
  std::lock_guard guard(mutex);
  auto found = stores->find(domain);
  if (found != stores->end()) return *found->second;
  auto file = Defaults::folderForDomain(domain) / "secrets.json";
  auto [inserted, _] = stores->emplace(std::string(domain), std::make_unique<FileSecretStore>(file));
  return *inserted->second;
}

}  // namespace platform
