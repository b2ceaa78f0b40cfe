#include "policyd/runtime/policy_runtime.hpp"

namespace quenlith::policyd {

// PLACEHOLDER, to be replaced by the maintenance reconciliation (lease file and service-transaction
// folder against the runtime's health). Until then the runtime reads no lease: it never enters
// maintenance health and never retires a lease. No caller can create a lease yet either, since the
// ticket and lease operations are not built.
std::expected<void, PolicyStorageError> PolicyRuntime::reconcileMaintenanceState() {
    return {};
}

} // namespace quenlith::policyd
