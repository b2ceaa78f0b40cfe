// com.quenlith.policyd: the Guardian daemon, started on demand by the service manager as root. Given
// the option "--package-lifecycle-client" it runs one lifecycle action instead (resources beside the
// executable, no legacy bridge) and exits with its status; the option with no action or with more
// than one is refused with 64, like the other lifecycle entries, and starts nothing.
#include <cstdio>
#include <string_view>

#include "platform/dispatch/program_end.hpp"
#include "policy_lifecycle/policy_lifecycle_client.hpp"
#include "policyd/service/policy_daemon_entry.hpp"

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "--package-lifecycle-client") {
        if (argc != 3) {
            std::fputs("com.quenlith.policyd: --package-lifecycle-client takes one action\n", stderr);
            return quenlith::lifecycle::PolicyLifecycleClient::exitUsage;
        }
        const int status = quenlith::lifecycle::PolicyLifecycleClient::run(argv[2], false);
        quenlith::platform::dispatch::ProgramEnd::exitAtOnce(status);
    }
    return quenlith::policyd::policyDaemonMain(argc, argv);
}
