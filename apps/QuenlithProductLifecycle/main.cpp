// The lifecycle tool's entry, built four times: QUENLITH_LIFECYCLE_LEGACY picks the legacy bridge's
// resources and actions, QUENLITH_LIFECYCLE_CONTROLLER the ticket requester instead of the action
// runner. Each build carries the seal placeholder that the sealing step fills before signing.
#include "policy_lifecycle/policy_lifecycle_client.hpp"
#include "policy_lifecycle/policy_product_seal.hpp"

QUENLITH_DEFINE_PRODUCT_SEAL();

namespace client = quenlith::lifecycle::PolicyLifecycleClient;

int main(int argc, char** argv) {
    constexpr bool legacy = QUENLITH_LIFECYCLE_LEGACY != 0;
#if QUENLITH_LIFECYCLE_CONTROLLER
    // The ticket requester takes no operands.
    (void)argv;
    return argc == 1 ? client::requestProductTicket(legacy) : client::exitUsage;
#else
    // The action runner takes exactly one action name.
    return argc == 2 ? client::run(argv[1], legacy) : client::exitUsage;
#endif
}
