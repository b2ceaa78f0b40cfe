/*
 * Turns a signed application bundle into a desktop entry file. applicationEntry validates the
 * bundle and gathers its identifier, name, program and icon; registerApplication calls it first
 * and goes on to write only when it succeeds and the process runs as root. LSRegisterURL wraps
 * that for callers that want a bare number. Nothing is cached, so each call validates the bundle
 * again.
 */
#include "platform/launchservices/application_registration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "platform/codesign/code_signing.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/replace_file.hpp"
#include "platform/fs/path_component.hpp"

namespace quenlith::platform::launchservices {
namespace {

RegistrationError failure(RegistrationStatus status, std::string message) {
    return RegistrationError{status, std::move(message)};
}

// A non-empty text value of the Info.plist.
std::optional<std::string> textOf(const json::Value& plist, const char* key) {
    const auto it = plist.find(key);
    if (it == plist.end() || !it->is_string() || it->get<std::string>().empty()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// lstat does not follow a link in the last path component, so a symbolic link is refused just like
// a folder or a missing file.
bool isRegularFile(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::filesystem::path> iconOf(const std::filesystem::path& bundle, const json::Value& plist) {
    // A missing or unusable icon name is no error: the application is then listed without an icon.
    // The single-component check keeps the name from pointing outside the Resources folder.
    const auto name = textOf(plist, "CFBundleIconFile");
    // An empty name is let through: then only a file named ".png" can be the icon.
    if (!name || (!name->empty() && !fs::isSinglePathComponent(*name))) {
        return std::nullopt;
    }
    const auto resources = bundle / "Contents/Resources";
    // The name as written wins over the one with the suffix: "AppIcon" tries Resources/AppIcon,
    // then Resources/AppIcon.png.
    for (const auto& candidate : {resources / *name, resources / (*name + ".png")}) {
        if (isRegularFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

} // namespace

std::filesystem::path desktopEntryFolder(const layout::Layout& layout) {
    return layout.resolve("/usr/local/share/applications");
}

std::expected<ApplicationEntry, RegistrationError> applicationEntry(const layout::Layout& layout,
                                                                    const std::filesystem::path& bundle) {
    struct stat st {};
    if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::unexpected(failure(RegistrationStatus::notAnApplication, bundle.string() + " is not a bundle folder"));
    }
    const codesign::CodeSigning signing(layout);
    auto code = signing.staticCode(bundle, codesign::Validation::strictWithNestedCode);
    if (!code) {
        return std::unexpected(failure(RegistrationStatus::notSigned, bundle.string() + ": " + code.error().message));
    }
    // Passing staticCode is not enough: the code object must also have the bundle format, or it is
    // reported as notSigned.
    if (code->format != codesign::CodeFormat::bundle) {
        return std::unexpected(failure(RegistrationStatus::notSigned, bundle.string() + ": code object is not signed at all"));
    }
    // Read from the validated code object, not from the folder again, so the values below are the
    // ones validation covered.
    const auto& plist = code->infoPlist;
    ApplicationEntry entry;
    auto identifier = textOf(plist, "CFBundleIdentifier");
    // The identifier becomes a file name in registerApplication, so it is checked here before
    // anything is built from it.
    if (!identifier || !isDesktopIdentifier(*identifier)) {
        return std::unexpected(failure(RegistrationStatus::notAnApplication,
                                       bundle.string() + ": the Info.plist names no usable CFBundleIdentifier"));
    }
    entry.identifier = std::move(*identifier);
    // A trailing slash leaves filename() empty, so the stem then comes from the parent:
    // "/Applications/Quenlith.app/" and "/Applications/Quenlith.app" both give "Quenlith".
    std::string stem = bundle.filename().empty() ? bundle.parent_path().stem().string() : bundle.stem().string();
    // textOf treats an empty string as missing, so an empty display name falls through to the next
    // choice.
    entry.name = textOf(plist, "CFBundleDisplayName").value_or(textOf(plist, "CFBundleName").value_or(stem));
    entry.executable = code->mainExecutable;
    entry.icon = iconOf(bundle, plist);
    // A trial rendering whose text is dropped. It rejects a bundle that cannot be written as an
    // entry, even for callers who never write, and lets registerApplication use the text without
    // checking.
    if (!desktopEntryText(entry)) {
        return std::unexpected(failure(RegistrationStatus::notAnApplication,
                                       bundle.string() + ": its name or paths cannot stand in a desktop entry"));
    }
    return entry;
}

std::expected<void, RegistrationError> registerApplication(const layout::Layout& layout,
                                                           const std::filesystem::path& bundle, bool update) {
    auto entry = applicationEntry(layout, bundle);
    if (!entry) {
        return std::unexpected(entry.error());
    }
    // Success without a file: for a caller whose effective user is not root, the result says only
    // that the bundle validated.
    if (::geteuid() != 0) {
        return {};
    }
    const auto folder = desktopEntryFolder(layout);
    const std::string fileName = entry->identifier + ".desktop";
    // Run on the spot so that each failing step can return just its message; all of them become
    // one notWritten error below.
    auto written = [&]() -> std::expected<void, std::string> {
        std::error_code error;
        // A folder that already exists sets no error here.
        std::filesystem::create_directories(folder, error);
        if (error) {
            return std::unexpected("cannot create " + folder.string() + ": " + error.message());
        }
        auto folderFd = fs::openDirectory(folder.string());
        if (!folderFd) {
            return std::unexpected("cannot open " + folder.string() + ": " + std::strerror(folderFd.error()));
        }
        // Keeping an existing entry also counts as success, and its content is not compared with
        // the new one.
        if (!update && fs::statAt(folderFd->get(), fileName)) {
            return {};
        }
        // The dereference relies on applicationEntry having rendered this same entry; changing the
        // entry in between would break that.
        if (auto replaced = fs::replaceFileAt(folderFd->get(), fileName, *desktopEntryText(*entry), 0644); !replaced) {
            return std::unexpected("cannot write " + (folder / fileName).string() + ": " + std::strerror(replaced.error()));
        }
        return {};
    }();
    if (!written) {
        return std::unexpected(failure(RegistrationStatus::notWritten, written.error()));
    }
    return {};
}

std::int32_t LSRegisterURL(const layout::Layout& layout, const std::filesystem::path& url, bool update) {
    auto registered = registerApplication(layout, url, update);
    // Only the status survives here; callers who need the message must use registerApplication.
    return registered ? static_cast<std::int32_t>(RegistrationStatus::registered)
                      : static_cast<std::int32_t>(registered.error().status);
}

} // namespace quenlith::platform::launchservices
