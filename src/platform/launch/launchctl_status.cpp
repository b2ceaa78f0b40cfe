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

CommandResult verbFailed(std::string_view verb, int status) {
    return CommandResult{status, "",
                         std::string(verb) + " failed: " + std::to_string(status) + ": " + launchctlErrorText(status) +
                             "\n"};
}

CommandResult serviceNotFound(const DomainTarget& service) {
    return CommandResult{launchctl_status::noService, "",
                         "Could not find service \"" + service.label + "\" in domain for " +
                             service.domainOnly().text() + "\n"};
}

CommandResult domainNotFound(const DomainTarget& target) {
    return CommandResult{launchctl_status::noDomain, "",
                         "Could not find domain for " + target.domainOnly().text() + "\n"};
}

} // namespace quenlith::platform::launch
