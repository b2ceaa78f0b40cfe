#include "policy_lifecycle/policy_service_transaction.hpp"

namespace quenlith::lifecycle {

bool PolicyServiceTransaction::defaultActiveRepairProbe(const PolicyActiveRepairProof& proof, bool requireReady) const {
    (void)proof;
    (void)requireReady;
    // Without a check against the daemon the repair is never proven to have kept the session.
    return false;
}

} // namespace quenlith::lifecycle
