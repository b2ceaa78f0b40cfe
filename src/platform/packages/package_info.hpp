#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/packages/package_error.hpp"

namespace quenlith::platform::packages {

// The archive members of a package, the only two it may hold.
inline constexpr std::string_view kPackageInfoMember = "PackageInfo";
inline constexpr std::string_view kScriptsMember = "Scripts";

// A package's "PackageInfo": <pkg-info identifier=".." version=".." install-location="/"/>.
struct PackageInfo {
    std::string identifier;
    std::string version;
    std::string installLocation = "/";
    friend bool operator==(const PackageInfo&, const PackageInfo&) = default;
};

// The largest "PackageInfo" a reader accepts.
inline constexpr std::size_t kMaximumPackageInfoBytes = 65536;

// A package identifier, also the file name of its receipt: 1 to 255 characters of A-Z, a-z, 0-9, ".",
// "-" and "_", starting with a letter or a digit.
bool isPackageIdentifier(std::string_view text);
// A version: a visible-ASCII word (1 to 255 printable ASCII characters without spaces).
bool isPackageVersion(std::string_view text);

// The XML document of `info` (its fields must be valid).
std::string packageInfoDocument(const PackageInfo& info);

// Parses a "PackageInfo": well-formed XML without a document type, whose root element is "pkg-info"
// with a valid "identifier", a valid "version" and an "install-location" (default "/"). Other
// attributes and child elements are left to whoever asks about them.
std::expected<PackageInfo, PackageError> parsePackageInfo(std::string_view bytes);

} // namespace quenlith::platform::packages
