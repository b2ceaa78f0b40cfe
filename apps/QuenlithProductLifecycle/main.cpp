// The lifecycle tool's entry, built four times: QUENLITH_LIFECYCLE_LEGACY picks the legacy bridge's
// resources and actions, QUENLITH_LIFECYCLE_CONTROLLER the ticket requester instead of the action
// runner. Each build carries the seal placeholder that the sealing step fills before signing.
#include <cstdio>

#include "platform/dispatch/program_end.hpp"
#include "policy_lifecycle/policy_lifecycle_client.hpp"
#include "policy_lifecycle/policy_product_seal.hpp"

QUENLITH_DEFINE_PRODUCT_SEAL();

namespace client = quenlith::lifecycle::PolicyLifecycleClient;

int main(int argc, char** argv) {
    constexpr bool legacy = QUENLITH_LIFECYCLE_LEGACY != 0;
#if QUENLITH_LIFECYCLE_CONTROLLER
    // The ticket requester takes no operands.
    (void)argv;
    if (argc != 1) {
        std::fputs("lifecycle: this build takes no arguments; the product's lifecycle tool starts it\n", stderr);
        return client::exitUsage;
    }
    quenlith::platform::dispatch::ProgramEnd::exitAtOnce(client::requestProductTicket(legacy));
#else
    // The action runner takes exactly one action name.
    if (argc != 2) {
        std::fputs("lifecycle: this build takes one action, as the package's scripts name it\n", stderr);
        return client::exitUsage;
    }
    quenlith::platform::dispatch::ProgramEnd::exitAtOnce(client::run(argv[1], legacy));
#endif
}
