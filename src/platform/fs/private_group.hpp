#pragma once

#include <sys/types.h>

namespace quenlith::platform::fs {

// Whether `group` is the private group of the user `owner` under the user-private-group convention:
// the group bears the user's name, it is the user's primary group, and it lists no member other than
// the user. A folder writable only by such a group is as much the owner's as one writable by the
// owner alone. False when either database entry cannot be read.
bool isPrivateGroupOf(uid_t owner, gid_t group);

} // namespace quenlith::platform::fs
