// The only code that speaks to libsecret and GLib; see platform/keyring.h.
#include "platform/keyring.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/scope_guard.h"

namespace platform::keyring {
namespace {

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
constexpr const char* kLockedText = "The keyring is locked: unlock it and try again.";
constexpr const char* kSilentText = "The keyring does not answer: make sure it is running, then try again.";
constexpr const char* kSilentBusText =
    "The keyring cannot be reached: the session bus does not answer. Make sure your desktop session is working, "
    "then try again.";

// How a call failed, carried up to the edge of the library.
struct Failure {
  Outcome outcome;
  std::string sentence;
};

[[noreturn]] void locked() { throw Failure{Outcome::failed, kLockedText}; }
[[noreturn]] void silent() { throw Failure{Outcome::silent, kSilentText}; }

// No Secret Service call may hold up the plug-in: a bus whose service never answers would
// otherwise block for the D-Bus default of 25 seconds, on every call. PLINTHMARK_KEYRING_TIMEOUT
// (seconds) changes it, for a desktop that is slow to start its keyring, or a test that needs no
// five seconds to learn that nobody answers.
std::chrono::milliseconds serviceDeadline() {
  static const std::chrono::milliseconds deadline = [] {
    constexpr std::chrono::milliseconds kDefault(5000);
    const char* text = std::getenv("PLINTHMARK_KEYRING_TIMEOUT");
    if (text == nullptr || *text == '\0') return kDefault;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(seconds > 0) || seconds > 600) return kDefault;
    return std::chrono::milliseconds(static_cast<long>(seconds * 1000 + 0.5));
  }();
  return deadline;
}

template <typename Call>
auto withDeadline(Call&& call) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, serviceDeadline(), [&] { return done; })) g_cancellable_cancel(cancellable);
  });
  const common::ScopeGuard finish([&] {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    finished.notify_one();
    watchdog.join();
    g_object_unref(cancellable);
  });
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

bool listed(GVariant* reply, const char* name) {
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  const gchar* each = nullptr;
  bool found = false;
  while (!found && g_variant_iter_loop(names, "&s", &each)) found = g_strcmp0(each, name) == 0;
  g_variant_iter_free(names);
  return found;
}

bool isNoAnswer(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT);
}

// Only the bus itself is asked, so a service that is there but does not answer still counts. A bus
// that takes the connection but does not answer (a stopped bus daemon) may well have a keyring
// behind it: that is no answer, never a reason to keep secrets in the file.
Outcome serviceExists(std::string& failure) noexcept {
  try {
    const bool exists = withDeadline([](GCancellable* cancellable) {
      GError* error = nullptr;
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
      if (!bus) {
        const bool noAnswer = isNoAnswer(error);
        g_error_free(error);
        if (noAnswer) throw Failure{Outcome::silent, kSilentBusText};
        return false;
      }
      const common::ScopeGuard release([&] { g_object_unref(bus); });
      const auto ask = [&](const char* method, GVariant* arguments, const char* replyType) {
        GError* failed = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, arguments,
            G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, &failed);
        if (failed) {
          const bool noAnswer = isNoAnswer(failed);
          g_error_free(failed);
          if (noAnswer) throw Failure{Outcome::silent, kSilentBusText};
        }
        return reply;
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
      return exists;
    });
    return exists ? Outcome::done : Outcome::absent;
  } catch (const Failure& why) {
    failure = why.sentence;
    return why.outcome;
  } catch (const std::exception& error) {
    failure = std::string("The keyring could not be asked for (") + error.what() + "): try again.";
    return Outcome::failed;
  }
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
  const bool noAnswer = isNoAnswer(error);
  const bool isLocked = g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
  const std::string detail = error->message ? error->message : "";
  g_error_free(error);
  if (isLocked) locked();
  if (noAnswer) silent();
  throw Failure{Outcome::failed, "The keyring failed (" + detail + "): try again once it works."};
}

struct GListOfObjects {
  GList* list = nullptr;
  ~GListOfObjects() { g_list_free_full(list, g_object_unref); }
};

// Runs `call` with the service, within the deadline, and says how it ended.
template <typename Call>
Outcome withService(std::string& failure, Call&& call) noexcept {
  const auto attempt = [&] {
    return withDeadline([&](GCancellable* cancellable) {
      GError* error = nullptr;
      SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
      if (!service) fail(error);
      const common::ScopeGuard release([&] { g_object_unref(service); });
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
        silent();
      }
    }
  } catch (const Failure& why) {
    failure = why.sentence;
    return why.outcome;
  } catch (const std::exception& error) {
    failure = std::string("The keyring failed (") + error.what() + "): try again once it works.";
    return Outcome::failed;
  }
}

// Our secrets live in the default collection. While it is locked, whether it holds one cannot be
// known (a keyring may not even show what its locked items are), so nothing found is no answer.
void throwIfDefaultCollectionIsLocked(SecretService* service, GCancellable* cancellable) {
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error);
  if (error) fail(error);
  const bool isLocked = collection && secret_collection_get_locked(collection);
  if (collection) g_object_unref(collection);
  if (isLocked) locked();
}

GList* search(SecretService* service, const char* domain, const char* key, GCancellable* cancellable) {
  GHashTable* attributes = secret_attributes_build(schema(), "domain", domain, "key", key, nullptr);
  GError* error = nullptr;
  GList* items = secret_service_search_sync(service, schema(), attributes, SECRET_SEARCH_ALL, cancellable, &error);
  g_hash_table_unref(attributes);
  if (error) fail(error);
  return items;
}

Outcome readSecret(const char* domain, const char* key, std::string& secret, std::string& failure) noexcept {
  return withService(failure, [&](SecretService* service, GCancellable* cancellable) {
    GListOfObjects items{search(service, domain, key, cancellable)};
    for (GList* each = items.list; each; each = each->next) {
      auto* item = static_cast<SecretItem*>(each->data);
      if (secret_item_get_locked(item)) locked();
      GError* error = nullptr;
      if (!secret_item_load_secret_sync(item, cancellable, &error)) fail(error);
      if (SecretValue* value = secret_item_get_secret(item)) {
        const gchar* text = secret_value_get_text(value);
        if (text) secret = text;
        secret_value_unref(value);
        if (text) return Outcome::done;
      }
    }
    throwIfDefaultCollectionIsLocked(service, cancellable);
    return Outcome::absent;
  });
}

Outcome storeSecret(const char* domain, const char* key, const char* label, const char* secret,
                    std::string& failure) noexcept {
  return withService(failure, [&](SecretService* service, GCancellable* cancellable) {
    // Storing into a locked collection would ask for its password in a prompt no one may see.
    throwIfDefaultCollectionIsLocked(service, cancellable);
    GError* error = nullptr;
    if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label, secret, cancellable, &error, "domain",
                                    domain, "key", key, nullptr)) {
      if (error) fail(error);
      throw Failure{Outcome::failed, "The keyring did not take the secret: try again."};
    }
    return Outcome::done;
  });
}

Outcome removeSecret(const char* domain, const char* key, std::string& failure) noexcept {
  return withService(failure, [&](SecretService* service, GCancellable* cancellable) {
    GListOfObjects items{search(service, domain, key, cancellable)};
    for (GList* each = items.list; each; each = each->next) {
      auto* item = static_cast<SecretItem*>(each->data);
      if (secret_item_get_locked(item)) locked();
      GError* error = nullptr;
      if (!secret_item_delete_sync(item, cancellable, &error)) fail(error);
    }
    throwIfDefaultCollectionIsLocked(service, cancellable);
    return Outcome::done;
  });
}

constexpr Calls kCalls{sizeof(Calls), serviceExists, readSecret, storeSecret, removeSecret};

}  // namespace
}  // namespace platform::keyring

extern "C" __attribute__((visibility("default"))) const platform::keyring::Calls* plinthmark_keyring() noexcept {
  return &platform::keyring::kCalls;
}
