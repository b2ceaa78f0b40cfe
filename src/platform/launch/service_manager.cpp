/*
 * Chooses the service manager back end for this machine and implements the one verb that both
 * share, which replaces the calling process.
 */
#include "platform/launch/service_manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/launch/launchctl_status.hpp"
#include "platform/launch/supervisor_client.hpp"
#include "platform/launch/systemd_service_manager.hpp"

namespace quenlith::platform::launch {

LaunchctlResult ServiceManager::asuser(uid_t uid, const std::vector<std::string>& command) {
    (void)uid; // the user's context is its domain; the program keeps the caller's ids and drops them itself
    if (command.empty() || !command.front().starts_with("/")) {
        return LaunchctlResult{launchctl_status::usage, "", "asuser needs an absolute program path.\n"};
    }
    std::vector<char*> argv;
    for (const auto& argument : command) {
        // The pointers borrow the strings of `command`, which stays unchanged until the exec;
        // execv does not write through them.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(command.front().c_str(), argv.data());
    // Reached only when execv failed. errno is saved before the message is built, since that work
    // could overwrite it.
    const int error = errno;
    return LaunchctlResult{error, "", "Could not run " + command.front() + ": " + launchctlErrorText(error) + "\n"};
}

std::unique_ptr<ServiceManager> makeServiceManager(const layout::Layout& layout) {
    struct stat st {};
    // systemd creates this folder when it runs as the init system; lstat makes a link at that name
    // not count.
    if (layout.root() == "/" && ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) {
        return std::make_unique<SystemdServiceManager>(layout);
    }
    return std::make_unique<SupervisorClient>(layout);
}

} // namespace quenlith::platform::launch
