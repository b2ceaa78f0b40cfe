#pragma once

#include <string>
#include <vector>

namespace quenlith::platform::proc {

// The "KEY=VALUE" entries of DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS
// that this process has (in that order; unset or empty ones are left out): what a program that shows
// windows or alerts needs from its starter besides its reduced environment.
std::vector<std::string> displayEnvironment();

} // namespace quenlith::platform::proc
