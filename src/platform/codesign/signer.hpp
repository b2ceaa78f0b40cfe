#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/codesign/code_signing_error.hpp"
#include "platform/codesign/signing_identity.hpp"

namespace quenlith::platform::codesign {

struct SigningOptions {
    // The signing identifier; empty takes a bundle's CFBundleIdentifier, or an executable's file name.
    std::string identifier;
    // An executable's Info.plist (XML or binary property list) to bind into its signature.
    std::optional<std::string> infoPlist;
    // Replace an existing signature instead of refusing.
    bool force = false;
    // Seconds since 1970; the current time when absent.
    std::optional<std::int64_t> signingTime;
    // False records no signing time at all (the platform tool's --timestamp=none).
    bool withSigningTime = true;
};

// Signs the bundle folder or the single ELF executable at `path` with `identity`.
//
// A bundle ("X.app/Contents/Info.plist" naming its CFBundleExecutable in "Contents/MacOS") gets
// "Contents/_CodeSignature/CodeResources", sealing every regular file by path, mode and SHA-256; a
// bundle holding a symbolic link, another special entry or an empty folder cannot be signed. Sign
// nested code first: the bundle's seal covers its signed helpers as they are. An executable gets its
// signature appended after its image; the file is replaced atomically with the same mode (and, for
// root, the same owner). Answers the new cdhash (32 raw bytes).
std::expected<std::string, CodeSigningError> signCode(const std::filesystem::path& path, const SigningIdentity& identity,
                                                      const SigningOptions& options);

} // namespace quenlith::platform::codesign
