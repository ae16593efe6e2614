#include "platform/secrets.h"

#include <gio/gio.h>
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

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
constexpr const char* kLockedText = "The keyring is locked: unlock it and try again.";
constexpr const char* kSilentText = "The keyring does not answer: make sure it is running, then try again.";

// A 0600 JSON file beside the domain's preferences, with the same atomic, locked writes.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path file) : defaults_(std::move(file)) {}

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
  struct Finish {
    std::mutex& mutex;
    bool& done;
    std::condition_variable& finished;
    std::thread& watchdog;
    GCancellable* cancellable;
    ~Finish() {
      {
        std::lock_guard lock(mutex);
        done = true;
      }
      finished.notify_one();
      watchdog.join();
      g_object_unref(cancellable);
    }
  } finish{mutex, done, finished, watchdog, cancellable};
  return call(cancellable);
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

bool listed(GVariant* reply, const char* name) {
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  const gchar* each = nullptr;
  bool found = false;
  while (!found && g_variant_iter_loop(names, "&s", &each)) found = g_strcmp0(each, name) == 0;
  g_variant_iter_free(names);
  return found;
}

// Whether the session bus has a Secret Service: one that runs, or one the bus starts on demand.
// Only the bus itself is asked, so a service that is there but does not answer still counts.
bool secretServiceExists() {
  if (!hasSessionBus()) return false;
  return withDeadline([](GCancellable* cancellable) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    if (!bus) {
      g_error_free(error);
      return false;
    }
    const auto ask = [&](const char* method, GVariant* arguments, const char* replyType) {
      return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         method, arguments, G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, -1,
                                         cancellable, nullptr);
    };
    bool exists = false;
    if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", kSecretServiceName), "(b)")) {
      gboolean hasOwner = FALSE;
      g_variant_get(owned, "(b)", &hasOwner);
      exists = hasOwner;
      g_variant_unref(owned);
    }
    if (!exists) {
      if (GVariant* startable = ask("ListActivatableNames", nullptr, "(as)")) {
        exists = listed(startable, kSecretServiceName);
        g_variant_unref(startable);
      }
    }
    g_object_unref(bus);
    return exists;
  });
}

// The service this process knew has left the bus (a daemon that stopped, or started again).
struct ServiceGone {};

// Turns a failed call into the sentence the user reads.
[[noreturn]] void fail(GError* error) {
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    g_error_free(error);
    throw ServiceGone{};
  }
  const bool silent = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT);
  const bool locked = g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
  const std::string detail = error->message ? error->message : "";
  g_error_free(error);
  if (locked) throw SecretStoreError(kLockedText);
  if (silent) throw SecretStoreError(kSilentText);
  throw SecretStoreError("The keyring failed (" + detail + "): try again once it works.");
}

template <typename T>
struct GListOfObjects {
  GList* list = nullptr;
  ~GListOfObjects() { g_list_free_full(list, g_object_unref); }
};

// Secrets in the Secret Service under the domain and the key name. The domain's file may still hold
// secrets written while the bus had no Secret Service: those are newer than anything in the keyring,
// so they move into it at their next use, and leave the file.
class SecretServiceStore final : public SecretStore {
  // Runs `call` with the service, within the deadline; failures become SecretStoreError.
  // A service that once let the deadline pass is not waited for again by this process: every wait
  // would hold up the user as long.
  template <typename Call>
  auto withService(Call&& call) {
    if (silent_) throw SecretStoreError(kSilentText);
    const auto attempt = [&] {
      return withDeadline([&](GCancellable* cancellable) {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
        if (!service) fail(error);
        struct Release {
          SecretService* service;
          ~Release() { g_object_unref(service); }
        } release{service};
        return call(service, cancellable);
      });
    };
    try {
      try {
        return attempt();
      } catch (const ServiceGone&) {
        // libsecret keeps talking to the connection it first found; the bus starts the service
        // again for a new one.
        secret_service_disconnect();
        try {
          return attempt();
        } catch (const ServiceGone&) {
          throw SecretStoreError(kSilentText);
        }
      }
    } catch (const SecretStoreError& error) {
      if (std::string_view(error.what()) == kSilentText) silent_ = true;
      throw;
    }
  }

  // Our secrets live in the default collection. While it is locked, whether it holds one cannot be
  // known (a keyring may not even show what its locked items are), so nothing found is no answer.
  static void throwIfDefaultCollectionIsLocked(SecretService* service, GCancellable* cancellable) {
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, cancellable, &error);
    if (error) fail(error);
    const bool locked = collection && secret_collection_get_locked(collection);
    if (collection) g_object_unref(collection);
    if (locked) throw SecretStoreError(kLockedText);
  }

  GList* search(SecretService* service, std::string_view key, GCancellable* cancellable) {
    const std::string name(key);
    GHashTable* attributes = secret_attributes_build(schema(), "domain", domain_.c_str(), "key", name.c_str(), nullptr);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(service, schema(), attributes, SECRET_SEARCH_ALL, cancellable, &error);
    g_hash_table_unref(attributes);
    if (error) fail(error);
    return items;
  }

  // The keyring's own copy, where it is.
  std::optional<std::string> keyringCopy(std::string_view key) {
    return withService([&](SecretService* service, GCancellable* cancellable) -> std::optional<std::string> {
      GListOfObjects<SecretItem> items{search(service, key, cancellable)};
      for (GList* each = items.list; each; each = each->next) {
        auto* item = static_cast<SecretItem*>(each->data);
        if (secret_item_get_locked(item)) throw SecretStoreError(kLockedText);
        GError* error = nullptr;
        if (!secret_item_load_secret_sync(item, cancellable, &error)) fail(error);
        if (SecretValue* value = secret_item_get_secret(item)) {
          const gchar* text = secret_value_get_text(value);
          std::optional<std::string> secret = text ? std::optional<std::string>(text) : std::nullopt;
          secret_value_unref(value);
          if (secret) return secret;
        }
      }
      throwIfDefaultCollectionIsLocked(service, cancellable);
      return std::nullopt;
    });
  }

 public:
  SecretServiceStore(std::string domain, std::filesystem::path file)
      : domain_(std::move(domain)), file_(std::move(file)) {}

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
    withService([&](SecretService* service, GCancellable* cancellable) {
      // Storing into a locked collection would ask for its password in a prompt no one may see.
      throwIfDefaultCollectionIsLocked(service, cancellable);
      GError* error = nullptr;
      if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), cancellable,
                                      &error, "domain", domain_.c_str(), "key", name.c_str(), nullptr)) {
        if (error) fail(error);
        throw SecretStoreError("The keyring did not take the secret: try again.");
      }
      return true;
    });
    // No older copy may outlive the new secret in the file.
    file_.remove(key);
  }

  void remove(std::string_view key) override {
    file_.remove(key);
    withService([&](SecretService* service, GCancellable* cancellable) {
      GListOfObjects<SecretItem> items{search(service, key, cancellable)};
      for (GList* each = items.list; each; each = each->next) {
        auto* item = static_cast<SecretItem*>(each->data);
        if (secret_item_get_locked(item)) throw SecretStoreError(kLockedText);
        GError* error = nullptr;
        if (!secret_item_delete_sync(item, cancellable, &error)) fail(error);
      }
      throwIfDefaultCollectionIsLocked(service, cancellable);
      return true;
    });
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
  std::string domain_;
  FileSecretStore file_;
  std::atomic<bool> silent_{false};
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
  if (secretServiceExists()) {
    store = std::make_unique<SecretServiceStore>(std::string(domain), file);
  } else {
    store = std::make_unique<FileSecretStore>(file);
  }
  return *stores->emplace(std::string(domain), std::move(store)).first->second;
}

}  // namespace platform
