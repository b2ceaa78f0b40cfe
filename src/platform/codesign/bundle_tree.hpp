#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/codesign/code_signing_error.hpp"

namespace quenlith::platform::codesign {

class FileDigestCache;

struct TreeEntry {
    std::string path;      // relative to the bundle, "Contents/MacOS/Quenlith"
    bool directory = false;
    struct stat status {}; // regular files, taken without following links (folders: none)
    std::string sha256;    // regular files
};

// Walks the bundle folder open at `bundleFd` without following any link: every entry must be a regular
// file or a folder (anything else is an unsafe entry), at most 100000 entries and 64 levels deep.
// Regular files are hashed while walking, through descriptors opened relative to their folder, so no
// path is looked up twice; one whose identity the cache knows is not opened at all. Entries come
// sorted by path bytes.
std::expected<std::vector<TreeEntry>, CodeSigningError> walkBundleTree(int bundleFd, FileDigestCache* cache);

// SHA-256 (hex) of the first `bytes` bytes of the file open at `fd`, whose status is `st`; answers
// from the cache when the file's identity is known.
std::expected<std::string, CodeSigningError> digestOpenFile(int fd, const struct stat& st, std::uint64_t bytes,
                                                            FileDigestCache* cache);

} // namespace quenlith::platform::codesign
