#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

// What an update left in its staging folder when the user's helper could not remove the prior copy:
// the helper describes each entry it leaves there (every file, folder and link below it, with owner,
// mode and content) and records the digest of that description in the staging record; the lifecycle
// tool, as root, describes the same entries again and removes them only while they are exactly what
// the helper left. Every walk goes through descriptors and follows no link.
namespace quenlith::storage {

struct KeptEntry {
    // Below the described entry: empty for the entry itself, otherwise names joined with "/".
    std::string path;
    char type = 'o'; // 'd' folder, 'f' regular file, 'l' symbolic link, 'o' anything else
    uid_t owner = 0;
    mode_t mode = 0;         // the twelve low bits
    std::uint64_t size = 0;  // files only
    std::string content;     // a file's SHA-256, a link's text
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const KeptEntry&, const KeptEntry&) = default;
};

struct KeptTreeLimits {
    int maximumDepth = 64; // deeper than any bundle is
    std::size_t maximumEntries = 65536;
    std::uint64_t maximumBytes = 8589934592;
};

// The entry `name` of the folder open at `parentFd` and everything below it, folders before what they
// hold and each folder's entries in byte order of their names. A refusal says why in words: deeper,
// larger or with more entries than the limits, or an entry that cannot be read or changed while read.
std::expected<std::vector<KeptEntry>, std::string> describeKeptTree(int parentFd, const std::string& name,
                                                                     const KeptTreeLimits& limits = {});

// SHA-256 (64 lowercase hexadecimal characters) of a description: every field of every entry but
// its device and inode.
std::string keptTreeDigest(const std::vector<KeptEntry>& entries);

} // namespace quenlith::storage
