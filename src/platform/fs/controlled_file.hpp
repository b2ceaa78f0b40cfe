#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace quenlith::platform::fs {

// The bytes of a file that nobody but its owner could have put there: `root`, every folder from it
// down to `relative` (plain names below `root`) and the file are owned by root (or by this process's
// own user, who can plant nothing in another user's checks), are not writable by group or others, and
// are reached one name at a time without following a symbolic link (a ".." is a folder on the way like
// any other, checked as it is passed). The file is a regular file of at
// most `maxBytes` bytes. The error says which place failed and why.
std::expected<std::string, std::string> readControlledFile(const std::filesystem::path& root,
                                                          const std::filesystem::path& relative, std::size_t maxBytes);

} // namespace quenlith::platform::fs
