#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/packages/byte_source.hpp"
#include "platform/packages/package_error.hpp"
#include "platform/packages/package_visitor_interface.hpp"

namespace quenlith::platform::packages {

// Bounds of one package's "Scripts".
struct ExpansionLimits {
    std::uint64_t maximumBytes = std::uint64_t{8} << 30; // all files together
    std::size_t maximumEntries = 100000;
};

// Reads the package archive `archive` (the bytes before any signature trailer). The archive must hold
// exactly two regular-file members, "PackageInfo" (at most 64 KiB) and "Scripts", in either order
// (unexpectedMembers otherwise, checked before anything is handed on); "Scripts" must be a gzip cpio
// ("newc") archive whose entries are files and folders only, with relative names free of "." and ".."
// components, each named once, each folder listed before what it holds (unsafeEntry otherwise), within
// `limits` (tooLarge). Each entry is checked before the visitor sees it.
std::expected<void, PackageError> readPackageArchive(const ByteSource& archive, PackageVisitor& visitor,
                                                     const ExpansionLimits& limits = {});

// Expands the package archive `archive` into the new folder `destination` (which must not exist; its
// parent must): "PackageInfo" as a file and "Scripts" as a folder holding the scripts archive's entries
// with their permission bits, everything owned by the caller. The folder is 0755 when done; after a
// failure it is removed again and nothing remains. Answers the "PackageInfo" bytes.
std::expected<std::string, PackageError> expandPackage(const ByteSource& archive, const std::filesystem::path& destination,
                                                       const ExpansionLimits& limits = {});

} // namespace quenlith::platform::packages
