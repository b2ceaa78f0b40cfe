#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/packages/package_error.hpp"

namespace quenlith::platform::packages {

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

} // namespace quenlith::platform::packages
