#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "platform/layout/layout.hpp"
#include "policy_shared/domain/policy_session_projection.hpp"

namespace quenlith::policy {

// The failures of removing a projection, as the file layer names them.
enum class PolicyProjectionFileError {
    fileReadUnknown,
    fileWriteUnknown,
    fileWriteNoPermission,
};

// Who owns the projection tree. In the product that is root (user 0, group 0), and only the
// owner may remove; tests that cannot run as root inject their own ids.
struct PolicyProjectionTreeOwner {
    uid_t uid = 0;
    gid_t gid = 0;
    friend bool operator==(const PolicyProjectionTreeOwner&, const PolicyProjectionTreeOwner&) = default;
};

// Reads and removes the per-user projection files under the status base directory
// (PolicySessionProjection::directory through the Layout: "<root>/var/lib/Quenlith Status"), laid out
// as "<base>/<uid>/session.json". Every step opens relative to the previous directory's descriptor
// without following links, and checks owner, group, type, permission bits and link count.
//
// Permission bits: the base is 0755, a user's directory 0700 and the file 0600. The daemon's writer
// lets the user read their directory and file through a named-user access-list entry, which shows the
// list's mask in the group bits (0750, 0640); such group bits are accepted when they equal the mask
// and the owning group's own entry grants exactly the group bits demanded (none), so real group and
// other access is still refused.
class PolicySessionProjectionFiles {
public:
    explicit PolicySessionProjectionFiles(const platform::layout::Layout& layout,
                                          PolicyProjectionTreeOwner owner = PolicyProjectionTreeOwner());

    const std::filesystem::path& baseDirectory() const { return base_; }

    // The projection of `ownerUID`, or no value for every problem alike (missing, unsafe, unreadable,
    // oversized, non-canonical, another owner's record...). Only the user themself or the tree's
    // owner may read it; anyone else gets no value without the file system being touched.
    std::optional<PolicySessionProjection> read(std::uint32_t ownerUID = ::getuid()) const;

    // Deletes the user's file and directory, then the base directory when nothing else is left in it.
    // Only the tree's owner may remove, and never for a user id below 500. A failure leaves what was not
    // yet removed; a later call starts again from the top.
    std::expected<void, PolicyProjectionFileError> remove(std::uint32_t ownerUID) const;

private:
    bool secure(int fd, mode_t type, mode_t mode) const;
    std::expected<void, PolicyProjectionFileError> removeEmptyBase(int baseFd, std::uint32_t removedUID) const;

    std::filesystem::path base_;
    PolicyProjectionTreeOwner owner_;
};

} // namespace quenlith::policy
