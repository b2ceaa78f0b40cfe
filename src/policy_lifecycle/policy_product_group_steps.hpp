#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/layout/layout.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"

namespace quenlith::lifecycle {

// The installer's part in the product's group (policyd::PolicyProductGroup). The product makes the
// group only where no group of its name exists, records which group it made
// (PolicyProductGroupRecord), takes no other for its own, and removes the one it made whenever the
// product leaves: its removal, the rerun that finishes a removal, the rollback of a first installation.
// An earlier build made the group without a record: where Guardian is installed and no record is, the
// group of the product's name that no account belongs to (listed or as its primary group) is that
// build's, taken as the product's and recorded; every step below judges a group this one way. A
// removal of the product records it also where only the trust anchors are left (see
// recordEarlierBuildsGroup).
namespace PolicyProductGroupSteps {

// A group of the product's name as the group database has it.
struct FoundGroup {
    std::string name;
    gid_t gid = 0;
    std::vector<std::string> listed;  // the members its entry lists
    std::vector<std::string> primary; // the accounts whose primary group it is
    friend bool operator==(const FoundGroup&, const FoundGroup&) = default;
};

// The group of the product's name; none when there is none. unsafeState when a database cannot be read.
PolicyLifecycleResult<std::optional<FoundGroup>> find(const platform::layout::Layout& layout);

// Before any change of an installation or update: unsafeState, in words that name the group, who
// belongs to it and what the administrator can do, when a group of the product's name exists that
// the product did not make (no record names it, nor is it an earlier build's), or the product's own group
// has gained a member.
PolicyLifecycleResult<void> refuseForeignGroup(const platform::layout::Layout& layout);

// The group's id, the group made (and recorded) first when there is none. Raises unsafeState for a
// group that is not the product's (as refuseForeignGroup), never taking it for the product's; an
// earlier build's group is recorded as the product's.
gid_t ensure(const platform::layout::Layout& layout);

// At each run of a removal of the product, before it takes Guardian away and again once Guardian is
// gone: an earlier build's group (see above) recorded as the product's, so that the removal's last
// steps still know it. A removal takes the trust anchors last, so where they are left a removal that
// earlier build began and that stopped after Guardian went is being finished, and the product was
// there: its group is found by the same rule. Nothing when a record is there or no group is that
// build's. Raises unsafeState.
void recordEarlierBuildsGroup(const platform::layout::Layout& layout);

// The group the product made, when it is still there, removed, then its record. Every way the
// product leaves ends in this one step; what may still carry the group goes before it: every update
// helper copy staged for a removal (PolicyRemovalHelperStage::clear), group or none. A group of the
// product's name that the record does not name stays. Raises unsafeState.
void remove(const platform::layout::Layout& layout);

// The name of the group the product made while that group is still on the machine: what is left of the
// product besides its paths.
PolicyLifecycleResult<std::optional<std::string>> leftover(const platform::layout::Layout& layout);

} // namespace PolicyProductGroupSteps
} // namespace quenlith::lifecycle
