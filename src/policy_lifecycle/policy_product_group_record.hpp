#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/layout/layout.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"

namespace quenlith::lifecycle {

// Which group the product made for its programs (policyd::PolicyProductGroup): its name, and its id
// once the group exists. The installer writes it with the name alone before it asks for the group, and
// with the id the group got right after, so a run stopped between the two still knows the group as its
// own; a group of that name that no record names is never the product's. Kept beside the trust anchors
// as a root-owned file of mode 0644, removed once the group is gone.
struct PolicyProductGroupRecord {
    std::string name;
    std::optional<gid_t> gid;

    friend bool operator==(const PolicyProductGroupRecord&, const PolicyProductGroupRecord&) = default;
};

namespace PolicyProductGroupRecords {

inline constexpr std::string_view canonicalPath = "/etc/quenlith/product-group.json";
inline constexpr mode_t mode = 0644;

std::filesystem::path path(const platform::layout::Layout& layout);

// The record; none when there is no file. unsafeState for a file that is not root's regular file of
// one link and mode 0644 (reached without following a link), or whose contents are not a record's.
PolicyLifecycleResult<std::optional<PolicyProductGroupRecord>> read(const platform::layout::Layout& layout);

// Writes the record whole (its folder made root's 0755 when missing), flushed with its folder.
PolicyLifecycleResult<void> write(const platform::layout::Layout& layout, const PolicyProductGroupRecord& record);

// Removes the record, then its folder when that is empty; a missing record is nothing to remove.
PolicyLifecycleResult<void> remove(const platform::layout::Layout& layout);

} // namespace PolicyProductGroupRecords
} // namespace quenlith::lifecycle
