#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quenlith::testing::archive {

// One entry of a hand-made zip archive: any name and any Unix mode (type bits included), stored
// uncompressed. A symbolic link's content is its target; folders end their names with "/".
struct ZipEntry {
    std::string name;
    mode_t mode = 0;
    std::string content;
};

// The bytes of a zip archive made by a Unix host holding `entries` in order. Written by hand so a
// test can make what no well-behaved archiver writes (absolute names, "..", FIFOs, set-id bits).
std::string zipArchive(const std::vector<ZipEntry>& entries);

} // namespace quenlith::testing::archive
