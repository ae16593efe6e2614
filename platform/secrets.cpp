#include "platform/secrets.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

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

// No Secret Service call may hold up the plug-in: a bus whose service never answers would
// otherwise block for the D-Bus default of 25 seconds, on every call.
constexpr auto kServiceDeadline = std::chrono::seconds(5);

template <typename Call>
auto withDeadline(Call&& call) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, kServiceDeadline, [&] { return done; })) g_cancellable_cancel(cancellable);
  });
  auto result = call(cancellable);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_one();
  watchdog.join();
  g_object_unref(cancellable);
  return result;
}

const SecretSchema* schema() {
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
  return &schema;
}

// Only a bus this session names: without one, GLib would try to autolaunch a bus of its own.
bool hasSessionBus() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) return address[0] != '\0';
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return false;
  struct stat info {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool secretServiceAnswers() {
  if (!hasSessionBus()) return false;
  return withDeadline([](GCancellable* cancellable) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
    if (error) g_error_free(error);
    if (!service) return false;
    g_object_unref(service);
    return true;
  });
}

// Secrets in the Secret Service under the domain and the key name. The domain's secret file stays
// the fallback: for a service that stops answering, and for secrets written while there was none.
class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore(std::string domain, std::filesystem::path file)
      : domain_(std::move(domain)), fallback_(std::move(file)) {}

  std::optional<std::string> get(std::string_view key) override {
    if (usable_) {
      std::string name(key);
      auto found = withDeadline([&](GCancellable* cancellable) -> std::optional<std::optional<std::string>> {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(schema(), cancellable, &error, "domain", domain_.c_str(), "key",
                                                    name.c_str(), nullptr);
        if (error) {
          failed(error);
          return std::nullopt;
        }
        if (!secret) return std::optional<std::string>();
        std::string value(secret);
        secret_password_free(secret);
        return std::optional<std::string>(std::move(value));
      });
      if (found && *found) return *found;
    }
    return fallback_.get(key);
  }

  void set(std::string_view key, std::string_view secret) override {
    if (usable_) {
      std::string name(key);
      std::string value(secret);
      std::string label = "Plinthmark " + name + " (" + domain_ + ")";
      bool stored = withDeadline([&](GCancellable* cancellable) {
        GError* error = nullptr;
        gboolean ok =
            secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), cancellable,
                                       &error, "domain", domain_.c_str(), "key", name.c_str(), nullptr);
        if (error) {
          failed(error);
          return false;
        }
        return ok == TRUE;
      });
      if (stored) {
        // No older copy may outlive the new secret in the file.
        fallback_.remove(key);
        return;
      }
    }
    fallback_.set(key, secret);
  }

  void remove(std::string_view key) override {
    if (usable_) {
      std::string name(key);
      withDeadline([&](GCancellable* cancellable) {
        GError* error = nullptr;
        secret_password_clear_sync(schema(), cancellable, &error, "domain", domain_.c_str(), "key", name.c_str(),
                                   nullptr);
        if (error) failed(error);
        return true;
      });
    }
    fallback_.remove(key);
  }

 private:
  // A service that fails or times out once is left alone for the rest of the process.
  void failed(GError* error) {
    usable_ = false;
    g_error_free(error);
  }

  std::string domain_;
  FileSecretStore fallback_;
  std::atomic<bool> usable_{true};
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
  if (secretServiceAnswers()) {
    store = std::make_unique<SecretServiceStore>(std::string(domain), file);
  } else {
    store = std::make_unique<FileSecretStore>(file);
  }
  return *stores->emplace(std::string(domain), std::move(store)).first->second;
}

}  // namespace platform
