#pragma once

#include "platform/layout/layout.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"

namespace quenlith::lifecycle {

// The product never installs a symbolic link at any of its paths, and a run never acts through one:
// the first path of productPathsInRunOrder that is a link, or an entry of another kind than the
// product keeps there (a file where a folder belongs), is refused before anything is changed, naming
// the path. Entries that do not exist are nothing to refuse.
PolicyLifecycleResult<void> refuseLinkedProductPaths(const platform::layout::Layout& layout);

} // namespace quenlith::lifecycle
