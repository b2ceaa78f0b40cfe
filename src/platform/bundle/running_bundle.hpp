#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codesign/code_signing_error.hpp"
#include "platform/json/value.hpp"
#include "platform/layout/layout.hpp"

namespace quenlith::platform::bundle {

// The running program and the bundle it belongs to. A program finds itself through the kernel's
// /proc/self/exe, never through argv[0] (which its starter chooses freely); bundles keep their shape
// "X.app/Contents/MacOS/<program>", with "Contents/Info.plist" and "Contents/Resources/".

// The file this process runs: the target of /proc/self/exe, without the kernel's " (deleted)" when
// the file has been replaced since. Fails with the errno.
std::expected<std::filesystem::path, int> ownExecutable();

// The bundle folder "X.app" when `executable` is "X.app/Contents/MacOS/<name>"; none otherwise.
std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable);

// The bundle of the running program; none when it does not run from inside one.
std::optional<std::filesystem::path> mainBundle();

// Places inside a bundle folder.
std::filesystem::path infoPlistPath(const std::filesystem::path& bundle);
std::filesystem::path resourcesFolder(const std::filesystem::path& bundle);
// The offline removal package the application bundle carries sealed:
// "Contents/Resources/ProductMaintenance/Quenlith Maintenance.pkg".
std::filesystem::path removalPackagePath(const std::filesystem::path& bundle);

// The bundle's Info.plist (XML or binary) as a JSON object; read without following a link at the file
// or at "Contents", at most 1 MiB.
std::expected<json::Value, std::string> readInfoPlist(const std::filesystem::path& bundle);

// A build number's text read whole as a decimal integer with an optional leading "+" or "-"; nothing
// when it is empty, does not parse or does not fit 64 bits.
std::optional<std::int64_t> decimalBuildNumber(std::string_view text);
// A build number as a bundle's "CFBundleVersion" states it (the text as above). 1 when the key is missing, is not a text, is empty, does not
// parse or does not fit 64 bits.
std::int64_t buildNumber(const json::Value& infoPlist);
// The same of a bundle's Info.plist; 1 without a bundle or when the Info.plist cannot be read.
std::int64_t buildNumber(const std::optional<std::filesystem::path>& bundle);

// The normalised code-directory hash (codesign::normalizedCDHash) of the code at `path` (a bundle or
// a single signed executable), read from its signature without re-validating the sealed files.
// Unsigned code fails with notSigned.
std::expected<std::string, codesign::CodeSigningError> codeDirectoryHash(const layout::Layout& layout,
                                                                        const std::filesystem::path& path);

// The running program's own code-directory hash: that of its bundle, or outside a bundle that of its
// executable.
std::expected<std::string, codesign::CodeSigningError> selfCDHash(const layout::Layout& layout);

} // namespace quenlith::platform::bundle
