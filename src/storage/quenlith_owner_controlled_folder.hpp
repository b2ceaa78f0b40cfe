#pragma once

#include <sys/stat.h>

#include <string>

namespace quenlith::storage {

// The product's one rule for a folder on the way to a user's files: only its owner can change what it
// holds. Nobody else may write it, except through its group when that group is the owner's own private
// group (under the user-private-group umask 002 a user's folders are 0775), and root's sticky folders
// (like /tmp, where everyone may add an entry but only its owner may remove it) count as root's alone.
// Who the owner must be, and the folder's access-control lists, are for the caller to judge.
bool isOwnerControlledFolder(const struct stat& folder);

// Why the folder at `path` with status `folder` may not stand on the way to the files of the user
// `user` (its owner must be root or that user, and the rule above must hold), in words a person can
// act on: its owner, group and mode, who else could change it, and a command that mends it. Empty
// when it may.
std::string unsafeFolderExplanation(const std::string& path, const struct stat& folder, uid_t user);

// `path` as a shell reads it back: in single quotes unless it holds only characters that need none.
std::string shellQuoted(const std::string& path);

} // namespace quenlith::storage
