/*
 * Finds the running program and the .app folder around it, and reads that bundle's Info.plist,
 * build number and code hash. ownExecutable supplies the path, bundleOfExecutable judges it by its
 * spelling alone, and mainBundle and selfCDHash combine the two. Reading the plist or a hash
 * reports an error, while buildNumber turns every fault into 1.
 */
#include "platform/bundle/running_bundle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "platform/codesign/code_signing.hpp"
#include "platform/codesign/info_plist.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "platform/layout/process_start.hpp"
#include "platform/proc/removed_image_mark.hpp"

namespace quenlith::platform::bundle {
namespace {

constexpr std::size_t kMaximumInfoPlistBytes = 1u << 20;

} // namespace

std::expected<std::filesystem::path, int> ownExecutable() {
    const auto printed = layout::printedOwnExecutable();
    if (!printed) {
        return std::unexpected(printed.error());
    }
    // The result names whatever stands at that path now; after a replacement that is the new file,
    // not the one being run.
    return std::filesystem::path(proc::withoutRemovedImageMark(printed->string()));
}

std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable) {
    // A trailing slash must be refused: the parent of "/X.app/Contents/MacOS/" is the MacOS folder
    // itself, so the checks below would accept a path that names no program.
    if (!executable.is_absolute() || !executable.has_filename()) {
        return std::nullopt;
    }
    // Three steps up, without touching the disk: "/opt/X.app/Contents/MacOS/tool" gives
    // "/opt/X.app/Contents/MacOS", "/opt/X.app/Contents" and "/opt/X.app".
    const auto macOS = executable.parent_path();
    const auto contents = macOS.parent_path();
    const auto bundle = contents.parent_path();
    const std::string name = bundle.filename().string();
    // ".app" is four characters long, so a folder called just that is no bundle, while "X.app"
    // with five is.
    if (macOS.filename() != "MacOS" || contents.filename() != "Contents" || name.size() <= 4 ||
        !name.ends_with(".app")) {
        return std::nullopt;
    }
    return bundle;
}

std::optional<std::filesystem::path> mainBundle() {
    // The errno is dropped: an unknown executable and one outside a bundle look the same to the
    // caller.
    const auto executable = ownExecutable();
    return executable ? bundleOfExecutable(*executable) : std::nullopt;
}

std::filesystem::path infoPlistPath(const std::filesystem::path& bundle) { return bundle / "Contents/Info.plist"; }

std::filesystem::path resourcesFolder(const std::filesystem::path& bundle) { return bundle / "Contents/Resources"; }

std::filesystem::path removalPackagePath(const std::filesystem::path& bundle) {
    return resourcesFolder(bundle) / "ProductMaintenance/Quenlith Maintenance.pkg";
}

std::expected<json::Value, std::string> readInfoPlist(const std::filesystem::path& bundle) {
    // Each step opens relative to the descriptor before it, so renaming the bundle midway cannot
    // mix two bundles in one reading.
    auto folder = fs::openDirectory(bundle.string());
    if (!folder) {
        return std::unexpected("cannot open the bundle folder");
    }
    auto contents = fs::openDirectoryAt(folder->get(), "Contents");
    if (!contents) {
        return std::unexpected("cannot open the bundle's Contents folder");
    }
    auto bytes = fs::readFileAt(contents->get(), "Info.plist", kMaximumInfoPlistBytes);
    if (!bytes) {
        return std::unexpected("cannot read the bundle's Info.plist");
    }
    return codesign::parseInfoPlist(*bytes);
}

std::optional<std::int64_t> decimalBuildNumber(std::string_view text) {
    // from_chars takes a leading "-" but no "+", so the plus is removed by hand. The check for "-"
    // after it keeps "+-7" from being read as -7.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "+42" gives 42, but "12a" stops at the "a" and gives
    // nothing, as do " 12" and a lone "+".
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A result of 1 may be a real build number or a fallback, and callers cannot tell which. A dotted
// version such as "1.2.3" also gives 1, because it is not one whole integer, while "0" and
// negative numbers are returned as they are.
std::int64_t buildNumber(const json::Value& infoPlist) {
    const auto it = infoPlist.is_object() ? infoPlist.find("CFBundleVersion") : infoPlist.end();
    if (!infoPlist.is_object() || it == infoPlist.end() || !it->is_string()) {
        return 1;
    }
    return decimalBuildNumber(it->get_ref<const std::string&>()).value_or(1);
}

std::int64_t buildNumber(const std::optional<std::filesystem::path>& bundle) {
    if (!bundle) {
        return 1;
    }
    const auto plist = readInfoPlist(*bundle);
    return plist ? buildNumber(*plist) : 1;
}

std::expected<std::string, codesign::CodeSigningError> codeDirectoryHash(const layout::Layout& layout,
                                                                        const std::filesystem::path& path) {
    const codesign::CodeSigning signing(layout);
    auto code = signing.staticCode(path, codesign::Validation::signatureOnly);
    if (!code) {
        return std::unexpected(code.error());
    }
    // Code without a signature or with an empty hash becomes an error here, so callers do not get
    // an empty string to compare.
    if (!code->isSigned() || code->cdhash.empty()) {
        return std::unexpected(codesign::CodeSigningError{codesign::CodeSigningErrorCode::notSigned,
                                                          path.string() + " carries no signature"});
    }
    return codesign::normalizedCDHash(code->cdhash);
}

std::expected<std::string, codesign::CodeSigningError> selfCDHash(const layout::Layout& layout) {
    const auto executable = ownExecutable();
    if (!executable) {
        return std::unexpected(codesign::CodeSigningError{codesign::CodeSigningErrorCode::notFound,
                                                          "the running program's executable is unknown"});
    }
    const auto bundle = bundleOfExecutable(*executable);
    // Inside a bundle the bundle folder is passed, not the program in it, so the hash is the one
    // codeDirectoryHash gives for that bundle's path.
    return codeDirectoryHash(layout, bundle ? *bundle : *executable);
}

} // namespace quenlith::platform::bundle
