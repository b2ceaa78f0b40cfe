#pragma once

#include <sys/types.h>

#include "platform/fs/result.hpp"

namespace quenlith::platform::fs {

// What a descriptor's POSIX access-control lists hold beyond its permission bits. Linux lists have
// no deny entries: every named user or group entry, the mask, and any default list are "extended".
// An extended entry that grants at least one permission counts as an allow entry; a named entry
// that grants nothing only narrows access, as a deny entry does.
struct ExtendedACLState {
    bool valid = false;      // the lists could be read and hold only the tags listed above
    bool hasEntries = false; // a named user or group entry, a mask, or a default list exists
    bool hasAllow = false;   // some named user or group entry (access or default list) grants a permission
    friend bool operator==(const ExtendedACLState&, const ExtendedACLState&) = default;
};

// Reads both lists of the object open at `fd` (also one opened with O_PATH, through its /proc link).
// A file system without access-control lists reports a valid state without entries.
ExtendedACLState extendedACLState(int fd);

// Leaves the object with no extended entries: the access list is reduced to the permission bits it
// effectively grants (owner, group limited by the mask, others) and any default list is removed.
// Succeeds at once when there is nothing to strip; fails when the state is invalid or stripping
// did not leave a valid state without entries.
bool stripExtendedACL(int fd);

// Adds (or replaces) a named-user entry granting `permissions` (bits of 4 read, 2 write, 1 execute)
// to the access list, with a mask that lets it take effect.
Result<void> grantUserAccess(int fd, uid_t uid, unsigned permissions);

} // namespace quenlith::platform::fs
