#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "platform/fs/unique_fd.hpp"
#include "platform/layout/layout.hpp"
#include "policyd/session_runtime/policy_projection_publisher_interface.hpp"

namespace quenlith::policyd {

// Writes each controller user's status projection, "<status base>/<uid>/session.json" (the status
// base is "/Library/Application Support/Quenlith Status" through the Layout), as root: the base folder
// 0755 and the user's folder 0700 and the file 0600, all owned by root:root, and the user granted
// read access to their folder (read and search) and file (read) by a named-user access-list entry,
// the only extended entry either carries. The group mode bits then show that entry's mask; a folder
// or file whose group bits are exactly such a mask (and whose owning group has no access) counts as
// having its exact mode, as the projection reader counts it.
//
// The file is replaced atomically: a failed publish leaves the previous file as it was. Keeps no
// state; never logs; one publish at a time (the runtime's storage section).
class SystemPolicyProjectionPublisher final : public PolicyProjectionPublisher {
public:
    using Failure = PolicyProjectionPublisherFailure;

    static constexpr std::string_view fileName = "session.json";

    explicit SystemPolicyProjectionPublisher(platform::layout::Layout layout);

    std::expected<void, Failure> publish(const policy::PolicySessionProjection& projection) override;

    // Creates or opens the folder `name` in `parentFd` and checks it: a folder (not a link) owned by
    // `expectedOwner` and `expectedGroup` with exactly `mode`. A folder it creates gets that owner,
    // group and mode. An existing folder of another group is taken over only when
    // `repairInheritedGroup` is set, its mode is exactly `mode`, the parent is owned by
    // `expectedOwner` and writable by nobody else, the group is the parent's (inherited at creation),
    // and the folder is empty and has no access-list entries. No mode is ever repaired.
    std::expected<platform::fs::UniqueFd, Failure> directory(const std::string& name, int parentFd, mode_t mode,
                                                             bool repairInheritedGroup = false,
                                                             uid_t expectedOwner = 0, gid_t expectedGroup = 0) const;

private:
    platform::layout::Layout layout_;
};

} // namespace quenlith::policyd
