#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/fs/result.hpp"

namespace quenlith::platform::fs {

struct DirectoryEntry {
    std::string name;
    unsigned char type = 0; // d_type (DT_REG, DT_DIR, DT_LNK, DT_UNKNOWN, ...); confirm with statAt
    friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

struct DirectoryListing {
    std::vector<DirectoryEntry> entries; // in the order the file system returns them, without "." and ".."
    bool truncated = false;              // more than `maxEntries` entries were there
    friend bool operator==(const DirectoryListing&, const DirectoryListing&) = default;
};

// Lists the directory open at `fd` from its start, keeping at most `maxEntries` entries. It reads
// through `fd` itself: its offset moves, and the caller's descriptor stays open and usable.
Result<DirectoryListing> listDirectory(int fd, std::size_t maxEntries);

} // namespace quenlith::platform::fs
