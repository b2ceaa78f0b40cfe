// launchctl: the command-line face of the service manager (systemd, or the supervisor under a test or
// demo root). Prints what the verb prints and exits with launchctl's status.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/launch/launchctl_command.hpp"
#include "platform/launch/service_manager.hpp"
#include "platform/layout/layout.hpp"

int main(int argc, char** argv) {
    namespace launch = quenlith::platform::launch;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    auto manager = launch::makeServiceManager(quenlith::platform::layout::Layout::fromEnvironment());
    const auto result = launch::runLaunchctl(*manager, arguments);
    std::fwrite(result.output.data(), 1, result.output.size(), stdout);
    std::fwrite(result.errorOutput.data(), 1, result.errorOutput.size(), stderr);
    return result.status;
}
