#pragma once

#include "platform/layout/layout.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"

namespace quenlith::lifecycle {

// The product never installs a symbolic link at any of its paths, and a run never acts through one:
// a link at a product path (the product inventory's paths, the status folder the per-user folders sit
// in, and the product's own folders above them) is refused before anything is changed, naming the
// path. Entries that do not exist are nothing to refuse.
PolicyLifecycleResult<void> refuseLinkedProductPaths(const platform::layout::Layout& layout);

} // namespace quenlith::lifecycle
