#pragma once

#include <expected>
#include <filesystem>

#include "platform/packages/package_error.hpp"

namespace quenlith::platform::packages {

// Writes the folder `folder` as a package's "Scripts": a gzip-compressed cpio archive ("newc") of
// every file and folder below it, folders before their contents, names relative to the folder in
// byte order, permission bits kept, owner and times zero. A symbolic link or any other special entry
// cannot be packaged (unsafeEntry).
std::expected<void, PackageError> writeScriptsArchive(int outFd, const std::filesystem::path& folder);

} // namespace quenlith::platform::packages
