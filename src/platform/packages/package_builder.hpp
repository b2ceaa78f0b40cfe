#pragma once

#include <expected>
#include <filesystem>

#include "platform/codesign/signing_identity.hpp"
#include "platform/packages/package_error.hpp"
#include "platform/packages/package_info.hpp"

namespace quenlith::platform::packages {

// Builds the package of `info` with the scripts folder `scriptsFolder` (see writeScriptsArchive) at
// `output`, signed with `identity` when one is given (a Developer ID Installer identity). The file is
// written beside `output` and renamed over it once complete, mode 0644.
std::expected<void, PackageError> buildPackage(const PackageInfo& info, const std::filesystem::path& scriptsFolder,
                                               const std::filesystem::path& output,
                                               const codesign::SigningIdentity* identity);

} // namespace quenlith::platform::packages
