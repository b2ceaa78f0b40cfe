#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/fs/unique_fd.hpp"
#include "platform/packages/byte_source.hpp"
#include "platform/packages/package_error.hpp"

namespace quenlith::platform::packages {

// One entry of a xar archive's table of contents, as libarchive reports it.
struct XarEntry {
    std::string name; // the path below the archive's top ("PackageInfo", "Scripts", "dir/file")
    bool regularFile = false;
    std::uint64_t size = 0;
    friend bool operator==(const XarEntry&, const XarEntry&) = default;
};

// Every entry of the xar archive `archive`, in the archive's order. Names are reported as stored,
// unsafe ones included: callers decide what they accept.
std::expected<std::vector<XarEntry>, PackageError> listXarEntries(const ByteSource& archive);

// Extracts the regular-file member `name` (one path component) of `archive` as a new file `name` in
// the folder open at `folderFd`, with the member's permission bits (never over an existing entry).
// At most `maximumBytes` are written.
std::expected<void, PackageError> extractXarMember(const ByteSource& archive, const std::string& name, int folderFd,
                                                   std::uint64_t maximumBytes);

// One member to write: its name, permission bits and content.
struct XarMember {
    std::string name;
    unsigned mode = 0644;
    const ByteSource* content = nullptr;
};

// Writes a xar archive of `members`, in this order, to `outFd` (from its current offset). Contents are
// stored uncompressed (a package's "Scripts" is compressed already); owner and times are zero.
std::expected<void, PackageError> writeXarArchive(int outFd, const std::vector<XarMember>& members);

} // namespace quenlith::platform::packages
