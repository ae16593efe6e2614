#include "host/session/desktop_notices.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>

#include "platform/session_bus.h"

namespace host {
namespace {

// GLib's own types stay opaque here: only pointers to them cross.
struct GVariant;
struct GError;

// The few GLib and GIO calls a notification needs, found by name in the library GLib's own programs
// load; the types of their arguments are those of GLib's documentation.
struct GLibCalls {
  void* (*cancellableNew)();
  void (*cancellableCancel)(void*);
  char* (*addressForBus)(int busType, void* cancellable, GError** error);
  void* (*connectionForAddress)(const char* address, int flags, void* observer, void* cancellable, GError** error);
  GVariant* (*call)(void* connection, const char* busName, const char* objectPath, const char* interfaceName,
                    const char* method, GVariant* parameters, const void* replyType, int flags, int timeoutMs,
                    void* cancellable, GError** error);
  GVariant* (*newString)(const char*);
  GVariant* (*newUint32)(std::uint32_t);
  GVariant* (*newInt32)(std::int32_t);
  GVariant* (*newArray)(const void* childType, GVariant* const* children, std::size_t count);
  GVariant* (*newTuple)(GVariant* const* children, std::size_t count);
  void (*variantUnref)(GVariant*);
  void (*objectUnref)(void*);
  void (*errorFree)(GError*);
  void (*free)(void*);
};

constexpr int kSessionBus = 2;  // G_BUS_TYPE_SESSION
// G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION
constexpr int kClientOfTheBus = 1 | 8;
// Long enough for a busy desktop, short enough that a bus that stopped answering costs little.
constexpr int kCallTimeoutMs = 2000;

// Loaded once and never closed: GLib cannot be unloaded from a process. Null when it is not there.
const GLibCalls* glib() {
  static const std::unique_ptr<GLibCalls> calls = []() -> std::unique_ptr<GLibCalls> {
    void* gio = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (gio == nullptr) return nullptr;
    auto found = std::make_unique<GLibCalls>();
    bool complete = true;
    const auto bind = [&](auto& slot, const char* name) {
      void* symbol = ::dlsym(gio, name);
      complete = complete && symbol != nullptr;
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
    };
    bind(found->cancellableNew, "g_cancellable_new");
    bind(found->cancellableCancel, "g_cancellable_cancel");
    bind(found->addressForBus, "g_dbus_address_get_for_bus_sync");
    bind(found->connectionForAddress, "g_dbus_connection_new_for_address_sync");
    bind(found->call, "g_dbus_connection_call_sync");
    bind(found->newString, "g_variant_new_string");
    bind(found->newUint32, "g_variant_new_uint32");
    bind(found->newInt32, "g_variant_new_int32");
    bind(found->newArray, "g_variant_new_array");
    bind(found->newTuple, "g_variant_new_tuple");
    bind(found->variantUnref, "g_variant_unref");
    bind(found->objectUnref, "g_object_unref");
    bind(found->errorFree, "g_error_free");
    bind(found->free, "g_free");
    return complete ? std::move(found) : nullptr;
  }();
  return calls.get();
}

}  // namespace

DesktopNotices::~DesktopNotices() {
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
    posted_.notify_all();
    // The last notices (the watch stopping) are worth a short wait; a bus that stopped answering
    // (stopped, not gone) is not: its call is let go of.
    posted_.wait_for(lock, std::chrono::milliseconds(kCallTimeoutMs), [&] { return queue_.empty() && !sending_; });
    queue_.clear();
    if (cancel_ != nullptr) glib()->cancellableCancel(cancel_);
  }
  if (thread_.joinable()) thread_.join();
}

void DesktopNotices::post(std::string summary, std::string body) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    queue_.push_back({std::move(summary), std::move(body)});
    if (!thread_.joinable()) thread_ = std::thread([this] { sendAll(); });
  }
  posted_.notify_all();
}

void DesktopNotices::sendAll() {
  // Without a bus this session names, GLib would launch one of its own: nothing is loaded then.
  const GLibCalls* calls = platform::sessionBusMayExist() ? glib() : nullptr;
  void* connection = nullptr;
  if (calls != nullptr) {
    void* cancellable = calls->cancellableNew();
    {
      std::lock_guard lock(mutex_);
      cancel_ = cancellable;
      if (closing_) calls->cancellableCancel(cancellable);
    }
    // A connection of its own: the process-wide one ends the process when the bus goes away.
    GError* error = nullptr;
    if (char* address = calls->addressForBus(kSessionBus, cancellable, &error)) {
      connection = calls->connectionForAddress(address, kClientOfTheBus, nullptr, cancellable, &error);
      calls->free(address);
    }
    if (error != nullptr) calls->errorFree(error);
  }
  for (;;) {
    Notice notice;
    {
      std::unique_lock lock(mutex_);
      sending_ = false;
      posted_.notify_all();
      posted_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) break;
      notice = std::move(queue_.front());
      queue_.pop_front();
      sending_ = true;
    }
    if (connection == nullptr) continue;
    GVariant* const noActions = calls->newArray("s", nullptr, 0);
    GVariant* const noHints = calls->newArray("{sv}", nullptr, 0);
    GVariant* const arguments[] = {calls->newString("Plinthmark"),    calls->newUint32(0),
                                   calls->newString("image-x-generic"), calls->newString(notice.summary.c_str()),
                                   calls->newString(notice.body.c_str()), noActions,
                                   noHints,                           calls->newInt32(-1)};
    GError* error = nullptr;
    GVariant* reply =
        calls->call(connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                    "org.freedesktop.Notifications", "Notify", calls->newTuple(arguments, std::size(arguments)),
                    nullptr, 0, kCallTimeoutMs, cancel_, &error);
    if (reply != nullptr) calls->variantUnref(reply);
    // No service, or none answering: the watch's own output says it all the same.
    if (error != nullptr) calls->errorFree(error);
  }
  if (connection != nullptr) calls->objectUnref(connection);
  std::lock_guard lock(mutex_);
  if (cancel_ != nullptr) {
    calls->objectUnref(cancel_);
    cancel_ = nullptr;
  }
}

}  // namespace host
