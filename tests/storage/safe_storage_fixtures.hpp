#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "support/text_file.hpp"

namespace quenlith::storage::testing {

using quenlith::testing::readText;

// Small helpers that build fixture trees with exact owners and modes (umask does not apply).
void makeDirectory(const std::filesystem::path& path, mode_t mode, uid_t uid = 0, gid_t gid = 0);
void makeFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0600, uid_t uid = 0,
              gid_t gid = 0);
mode_t modeOf(const std::filesystem::path& path);
// Adds a named-user ACL entry granting `permissions` (rwx bits) to the file or folder at `path`.
void addUserACLEntry(const std::filesystem::path& path, uid_t uid, unsigned permissions);
// Sets the modification time `seconds` into the past.
void ageBy(const std::filesystem::path& path, long seconds);

} // namespace quenlith::storage::testing
