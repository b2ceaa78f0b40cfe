// quenlith-supervisor: the service manager for hosts without systemd (CI, containers, the demo).
// Serves the jobs of the Layout's launchd folders under QUENLITH_ROOT until SIGTERM, SIGINT or SIGHUP.
#include <cstdio>

#include "platform/launch/supervisor.hpp"
#include "platform/layout/layout.hpp"

int main() {
    quenlith::platform::launch::Supervisor supervisor(quenlith::platform::layout::Layout::fromEnvironment());
    if (auto started = supervisor.start(); !started) {
        std::fprintf(stderr, "quenlith-supervisor: %s\n", started.error().c_str());
        return 1;
    }
    return supervisor.run();
}
