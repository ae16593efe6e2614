#include "platform/secrets.h"

#include <dlfcn.h>
#include <link.h>

#include <cstddef>
#include <map>
#include <mutex>

#include "platform/defaults.h"
#include "platform/keyring.h"
#include "platform/session_bus.h"

namespace platform {
namespace {

// A 0600 JSON file beside the domain's preferences, with the same atomic, locked writes. A secret
// is one value, never a dictionary grown entry by entry: the file is all there is to look at.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path file) : defaults_(std::move(file), Journals::none) {}

  std::optional<std::string> get(std::string_view key) override { return defaults_.stringForKey(key); }
  void set(std::string_view key, std::string_view secret) override {
    defaults_.setObject(key, nlohmann::json(std::string(secret)));
  }
  void remove(std::string_view key) override { defaults_.removeObject(key); }
  std::vector<std::string> everyCopy(std::string_view key) override {
    std::vector<std::string> copies;
    try {
      if (auto secret = get(key)) copies.push_back(std::move(*secret));
    } catch (const std::exception&) {
      // An unreadable file holds nothing anyone can use.
    }
    return copies;
  }

 private:
  Defaults defaults_;
};

// The keyring library, found as the dynamic loader finds the libraries of the code that asks (the
// plug-in's run path names the folder that holds its bundle); failing that, in each folder of that
// code's own search path: a sanitizer that wraps dlopen makes the first look from its own library,
// whose run path is not ours.
void* openKeyringLibrary(std::string& why) {
  if (void* library = ::dlopen(keyring::kLibrary, RTLD_NOW | RTLD_LOCAL)) return library;
  const char* error = ::dlerror();
  why = error ? error : "not found";
  Dl_info info{};
  link_map* self = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(&openKeyringLibrary), &info, reinterpret_cast<void**>(&self),
                RTLD_DL_LINKMAP) == 0 ||
      self == nullptr) {
    return nullptr;
  }
  const bool inProgram = self->l_name == nullptr || self->l_name[0] == '\0';
  void* handle = inProgram ? ::dlopen(nullptr, RTLD_LAZY) : ::dlopen(self->l_name, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  std::vector<std::string> folders;
  Dl_serinfo size{};
  if (::dlinfo(handle, RTLD_DI_SERINFOSIZE, &size) == 0) {
    std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
    auto* paths = reinterpret_cast<Dl_serinfo*>(storage.data());
    *paths = size;
    if (::dlinfo(handle, RTLD_DI_SERINFOSIZE, paths) == 0 && ::dlinfo(handle, RTLD_DI_SERINFO, paths) == 0) {
      for (unsigned i = 0; i < paths->dls_cnt; ++i) folders.emplace_back(paths->dls_serpath[i].dls_name);
    }
  }
  ::dlclose(handle);
  for (const auto& folder : folders) {
    if (void* library = ::dlopen((folder + "/" + keyring::kLibrary).c_str(), RTLD_NOW | RTLD_LOCAL)) return library;
  }
  return nullptr;
}

struct LoadedKeyring {
  const keyring::Calls* calls = nullptr;
  // Why it could not be loaded: a sentence for the user.
  std::string failure;
};

// Loaded once and never closed: GLib cannot be unloaded from a process.
const LoadedKeyring& loadedKeyring() {
  static const LoadedKeyring loaded = [] {
    LoadedKeyring result;
    std::string why;
    if (void* library = openKeyringLibrary(why)) {
      using Entry = const keyring::Calls* (*)() noexcept;
      auto entry = reinterpret_cast<Entry>(::dlsym(library, keyring::kEntryPoint));
      const keyring::Calls* calls = entry ? entry() : nullptr;
      if (calls && calls->size == sizeof(keyring::Calls)) {
        result.calls = calls;
        return result;
      }
      why = "it is not the keyring library of this build";
    }
    result.failure = std::string("The keyring cannot be reached: its library could not be loaded (") + why + "); " +
                     keyring::kLibrary + " belongs in the folder that holds Plinthmark.plugin.";
    return result;
  }();
  return loaded;
}

// Secrets in the Secret Service under the domain and the key name. The domain's file may still hold
// secrets written while the bus had no Secret Service: those are newer than anything in the keyring,
// so they move into it at their next use, and leave the file.
class SecretServiceStore final : public SecretStore {
 public:
  // Without `calls` (the library could not be loaded), every call fails with `unavailable`.
  SecretServiceStore(const keyring::Calls* calls, std::string unavailable, std::string domain,
                     std::filesystem::path file)
      : calls_(calls), unavailable_(std::move(unavailable)), domain_(std::move(domain)), file_(std::move(file)) {}

  std::optional<std::string> get(std::string_view key) override {
    if (auto moving = file_.get(key)) {
      set(key, *moving);
      return moving;
    }
    return keyringCopy(key);
  }

  void set(std::string_view key, std::string_view secret) override {
    const std::string name(key);
    const std::string value(secret);
    const std::string label = "Plinthmark " + name + " (" + domain_ + ")";
    call([&](std::string& failure) {
      return calls_->store(domain_.c_str(), name.c_str(), label.c_str(), value.c_str(), failure);
    });
    // No older copy may outlive the new secret in the file.
    file_.remove(key);
  }

  void remove(std::string_view key) override {
    file_.remove(key);
    const std::string name(key);
    call([&](std::string& failure) { return calls_->remove(domain_.c_str(), name.c_str(), failure); });
  }

  std::vector<std::string> everyCopy(std::string_view key) override {
    std::vector<std::string> copies = file_.everyCopy(key);
    try {
      // Read where it is: the file's copy must not move over the keyring's before both are known.
      if (auto secret = keyringCopy(key); secret && (copies.empty() || copies.front() != *secret)) {
        copies.push_back(*secret);
      }
    } catch (const SecretStoreError&) {
      // What the keyring holds cannot be read now; the file's copy is all there is.
    }
    return copies;
  }

 private:
  // Runs one call of the library; failures become SecretStoreError. A service that once let the
  // deadline pass is not waited for again by this process: every wait would hold up the user as long.
  template <typename Call>
  keyring::Outcome call(Call&& operation) {
    {
      std::lock_guard lock(mutex_);
      if (!silence_.empty()) throw SecretStoreError(silence_);
    }
    if (calls_ == nullptr) throw SecretStoreError(unavailable_);
    std::string failure;
    const keyring::Outcome outcome = operation(failure);
    if (outcome == keyring::Outcome::silent) {
      std::lock_guard lock(mutex_);
      silence_ = failure;
    }
    if (outcome == keyring::Outcome::failed || outcome == keyring::Outcome::silent) throw SecretStoreError(failure);
    return outcome;
  }

  // The keyring's own copy, where it is.
  std::optional<std::string> keyringCopy(std::string_view key) {
    const std::string name(key);
    std::string secret;
    const auto outcome =
        call([&](std::string& failure) { return calls_->read(domain_.c_str(), name.c_str(), secret, failure); });
    if (outcome != keyring::Outcome::done) return std::nullopt;
    return secret;
  }

  const keyring::Calls* calls_;
  std::string unavailable_;
  std::string domain_;
  FileSecretStore file_;
  std::mutex mutex_;
  std::string silence_;
};

}  // namespace

bool SecretStore::usesSecretService(std::string_view domain) {
  return dynamic_cast<SecretServiceStore*>(&forDomain(domain)) != nullptr;
}

SecretStore& SecretStore::forDomain(std::string_view domain) {
  static std::mutex mutex;
  static auto* stores = new std::map<std::string, std::unique_ptr<SecretStore>, std::less<>>();
  std::lock_guard guard(mutex);
  auto found = stores->find(domain);
  if (found != stores->end()) return *found->second;
  auto file = Defaults::folderForDomain(domain) / "secrets.json";
  std::unique_ptr<SecretStore> store;
  if (sessionBusMayExist()) {
    // A bus that may be there is asked, never guessed at: a keyring that cannot be loaded is an
    // error the user reads, not a reason to keep secrets in the file.
    const LoadedKeyring& loaded = loadedKeyring();
    std::string failure;
    const auto exists = loaded.calls ? loaded.calls->serviceExists(failure) : keyring::Outcome::done;
    if (exists == keyring::Outcome::failed || exists == keyring::Outcome::silent) throw SecretStoreError(failure);
    if (exists == keyring::Outcome::done) {
      store = std::make_unique<SecretServiceStore>(loaded.calls, loaded.failure, std::string(domain), file);
    }
  }
  if (!store) store = std::make_unique<FileSecretStore>(file);
  return *stores->emplace(std::string(domain), std::move(store)).first->second;
}

}  // namespace platform
