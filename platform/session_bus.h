// Whether this session names a D-Bus session bus that may be reached, decided without GLib and
// without a connection: asking the bus itself means loading the keyring library, which only pays
// where a bus may answer.
#pragma once

#include <string_view>

namespace platform {

// False only when no address in `addresses` (DBUS_SESSION_BUS_ADDRESS: ';'-separated, values
// %-escaped) can reach a bus: each is a `unix:path=` whose file is not a socket. Any other
// transport may reach one, and only the bus can tell.
bool busAddressMayConnect(std::string_view addresses);

// Only a bus this session names: DBUS_SESSION_BUS_ADDRESS when set, else $XDG_RUNTIME_DIR/bus when
// it is a socket. Without one, GLib would try to launch a bus of its own.
bool sessionBusMayExist();

}  // namespace platform
