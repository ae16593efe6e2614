// A stand-in for the desktop's notification service, for tests: it owns
// org.freedesktop.Notifications on the session bus and writes each notification it is sent as one
// JSON line (app, summary, body) to the file named by its first argument. Once it owns the name it
// writes "ready" to the file (a FIFO) named by its second argument. It ends with its bus.
#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// Only Notify's arguments are read; the order of its eight in-arguments must match the format
// string that called unpacks them with.
constexpr const char* kInterface = R"(<node>
  <interface name='org.freedesktop.Notifications'>
    <method name='Notify'>
      <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
      <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>
    </method>
    <method name='GetCapabilities'><arg type='as' direction='out'/></method>
    <method name='GetServerInformation'>
      <arg type='s' direction='out'/><arg type='s' direction='out'/><arg type='s' direction='out'/>
      <arg type='s' direction='out'/>
    </method>
    <method name='CloseNotification'><arg type='u' direction='in'/></method>
  </interface>
</node>)";

// Shared state handed as user data to every bus callback below; record and ready are the paths
// from the command line.
struct Recorder {
  std::string record;
  std::string ready;
  GMainLoop* loop = nullptr;
  GDBusNodeInfo* node = nullptr;
  // Id of the last notification; starting at 0 with a pre-increment, the first Notify answers 1,
  // then 2, and so on.
  guint32 last = 0;
};

void called(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer data) {
  auto& recorder = *static_cast<Recorder*>(data);
  const std::string name = method;
  if (name == "Notify") {
    const gchar* app = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    // Each &s borrows a string from parameters without copying; a null pointer skips that value
    // (id, icon, actions, hints, timeout).
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                  nullptr);
    // The file is opened in append mode and closed within this statement, so each line is written
    // out before the reply is sent.
    std::ofstream(recorder.record, std::ios::app)
        << nlohmann::json{{"app", app}, {"summary", summary}, {"body", body}}.dump() << "\n";
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++recorder.last));
  } else if (name == "GetCapabilities") {
    // Only the body capability is claimed.
    g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("(@as ['body'],)"));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "recorder", "tests", "1", "1.2"));
  } else {
    // CloseNotification has no out-arguments, so an empty reply answers it.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// Only method calls are handled; the interface has no properties to get or set.
const GDBusInterfaceVTable kCalls = {called, nullptr, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: notification_recorder RECORD READY\n");
    return 2;
  }
  Recorder recorder{argv[1], argv[2]};
  recorder.loop = g_main_loop_new(nullptr, FALSE);
  recorder.node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  // The object is registered when the bus is acquired, before the name-acquired callback writes
  // ready, so a client that waits for ready finds it; losing the name quits the loop.
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* connection, const gchar*, gpointer data) {
        auto& recorder = *static_cast<Recorder*>(data);
        g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", recorder.node->interfaces[0],
                                          &kCalls, data, nullptr, nullptr);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        // Opening a FIFO for writing blocks until a reader opens it.
        std::ofstream(static_cast<Recorder*>(data)->ready) << "ready\n";
      },
      [](GDBusConnection*, const gchar*, gpointer data) { g_main_loop_quit(static_cast<Recorder*>(data)->loop); },
      &recorder, nullptr);
  // Runs until the name is lost, then frees the node and loop.
  g_main_loop_run(recorder.loop);
  g_dbus_node_info_unref(recorder.node);
  g_main_loop_unref(recorder.loop);
  return 0;
}
