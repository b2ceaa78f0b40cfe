#pragma once

#include <sys/stat.h>

namespace quenlith::storage {

// The product's one rule for a folder on the way to a user's files: only its owner can change what it
// holds. Nobody else may write it, except through its group when that group is the owner's own private
// group (under the user-private-group umask 002 a user's folders are 0775), and root's sticky folders
// (like /tmp, where everyone may add an entry but only its owner may remove it) count as root's alone.
// Who the owner must be, and the folder's access-control lists, are for the caller to judge.
bool isOwnerControlledFolder(const struct stat& folder);

} // namespace quenlith::storage
