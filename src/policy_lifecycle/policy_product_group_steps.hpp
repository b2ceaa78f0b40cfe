#pragma once

#include <sys/types.h>

#include "platform/layout/layout.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"

namespace quenlith::lifecycle {

// The installer's part in the product's group (policyd::PolicyProductGroup): made as a system group
// before the first program is installed in it, removed with the product. Raises unsafeState.
namespace PolicyProductGroupSteps {

// The group's id, the group made first when there is none. A group of that name with members is
// refused: its members would hold it from login on.
gid_t ensure(const platform::layout::Layout& layout);

// The group removed, when there is one; every update helper copy staged for a removal
// (PolicyRemovalHelperStage::clear) is taken away first, group or none.
void remove(const platform::layout::Layout& layout);

} // namespace PolicyProductGroupSteps
} // namespace quenlith::lifecycle
