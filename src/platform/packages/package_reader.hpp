#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/packages/byte_source.hpp"
#include "platform/packages/package_error.hpp"

namespace quenlith::platform::packages {

// Bounds of one package's "Scripts".
struct ExpansionLimits {
    std::uint64_t maximumBytes = std::uint64_t{8} << 30; // all files together
    std::size_t maximumEntries = 100000;
};

// One entry of "Scripts": its path below the scripts folder ("preinstall", "Resources/a.json").
struct ScriptsEntry {
    std::string path;
    bool directory = false;
    unsigned mode = 0; // permission bits
    std::uint64_t size = 0;
    friend bool operator==(const ScriptsEntry&, const ScriptsEntry&) = default;
};

// Receives a package's content as it is read. Any error stops the reading and is passed on.
class PackageVisitor {
public:
    virtual ~PackageVisitor() = default;
    virtual std::expected<void, PackageError> packageInfo(std::string_view bytes) = 0;
    virtual std::expected<void, PackageError> directory(const ScriptsEntry& entry) = 0;
    // A file's data follows its beginFile in chunks, then endFile.
    virtual std::expected<void, PackageError> beginFile(const ScriptsEntry& entry) = 0;
    virtual std::expected<void, PackageError> fileData(std::string_view chunk) = 0;
    virtual std::expected<void, PackageError> endFile() = 0;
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
