#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace quenlith::platform::fs {

// The users besides `owner` who belong to `group`: those the group entry lists and those whose
// primary group it is (a primary member need not be listed). None when a database cannot be read.
std::optional<std::vector<std::string>> otherMembersOf(uid_t owner, gid_t group);

// Who belongs to `group`: the users its entry lists, and those whose primary group it is (a primary
// member need not be listed), each in byte order. None when a database cannot be read.
struct GroupMembers {
    std::vector<std::string> listed;
    std::vector<std::string> primary;
    friend bool operator==(const GroupMembers&, const GroupMembers&) = default;
};
std::optional<GroupMembers> membersOf(gid_t group);

// Whether `group` is the private group of the user `owner` under the user-private-group convention:
// the group bears the user's name, it is the user's primary group, and no other user belongs to it,
// listed or as their primary group. A folder writable only by such a group is as much the owner's
// as one writable by the owner alone. False when a database entry cannot be read.
bool isPrivateGroupOf(uid_t owner, gid_t group);

} // namespace quenlith::platform::fs
