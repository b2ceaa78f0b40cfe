#include "platform/launch/launchctl_status.hpp"

#include <cstring>

namespace quenlith::platform::launch {

std::string launchctlErrorText(int status) {
    switch (status) {
    case launchctl_status::noDomain:
        return "Could not find specified domain";
    case launchctl_status::noService:
        return "Could not find specified service";
    case launchctl_status::badPermissions:
        return "Path had bad ownership/permissions";
    case launchctl_status::unavailable:
        return "Service manager unavailable";
    case launchctl_status::usage:
        return "Usage error";
    default:
        return std::strerror(status);
    }
}

} // namespace quenlith::platform::launch
