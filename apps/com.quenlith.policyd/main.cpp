// com.quenlith.policyd: the Guardian daemon, started on demand by the service manager as root. With
// exactly the option "--package-lifecycle-client" and an action name it runs that lifecycle action
// instead (resources beside the executable, no legacy bridge) and exits with its status.
#include <string_view>

#include "policy_lifecycle/policy_lifecycle_client.hpp"
#include "policyd/service/policy_daemon_entry.hpp"

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--package-lifecycle-client") {
        return quenlith::lifecycle::PolicyLifecycleClient::run(argv[2], false);
    }
    return quenlith::policyd::policyDaemonMain(argc, argv);
}
