/*
 * Gathers this process's display, runtime directory and session bus variables as KEY=VALUE
 * strings, the form ChildOptions::environment takes, leaving out unset and empty ones.
 */
#include "platform/proc/display_environment.hpp"

#include <cstdlib>

namespace quenlith::platform::proc {

std::vector<std::string> displayEnvironment() {
    std::vector<std::string> entries;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            entries.push_back(std::string(name) + "=" + value);
        }
    }
    return entries;
}

} // namespace quenlith::platform::proc
