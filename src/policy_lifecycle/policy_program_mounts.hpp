#pragma once

#include "platform/layout/layout.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"

namespace quenlith::lifecycle {

// The folders the product installs its set-group-ID programs into (the application's, the runtime
// agent's and the one of the removal helper's copies) lie on file systems that honour a set-ID exec. On
// one mounted nosuid our programs would start without the product's group and Guardian would take none
// of them for ours: the first such folder (or, while it does not exist yet, the folder it would be made
// in) is refused before anything is changed, naming it, the mount it lies on and how to mend it.
PolicyLifecycleResult<void> refuseNosuidProgramFolders(const platform::layout::Layout& layout);

} // namespace quenlith::lifecycle
