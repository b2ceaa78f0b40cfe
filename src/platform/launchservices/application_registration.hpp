#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/launchservices/desktop_entry_writer.hpp"
#include "platform/layout/layout.hpp"

namespace quenlith::platform::launchservices {

// Registering an application makes the desktop list it: the Linux counterpart of the platform's
// application registry is the XDG desktop entry "<CFBundleIdentifier>.desktop" ("com.quenlith.app.desktop"
// for the application) in "/usr/local/share/applications" under the Layout's root.

// What a failed registration answers; LSRegisterURL returns the value.
enum class RegistrationStatus : std::int32_t {
    registered = 0,
    notAnApplication = -1, // no bundle, no Info.plist, or no usable CFBundleIdentifier or program
    notSigned = -2,        // the bundle is unsigned, or its signature does not pass strict validation
    notWritten = -3,       // the desktop entry could not be written
};

struct RegistrationError {
    RegistrationStatus status = RegistrationStatus::notAnApplication;
    std::string message;
    friend bool operator==(const RegistrationError&, const RegistrationError&) = default;
};

// The folder of the desktop entries this system writes.
std::filesystem::path desktopEntryFolder(const layout::Layout& layout);

// The application bundle at `bundle` as the desktop would list it. The bundle must be signed and
// pass strict validation (nested code included) against the trust file; its Info.plist, the one the
// signature binds, must name a CFBundleIdentifier fit for a file name. The name is CFBundleDisplayName,
// else CFBundleName, else the folder's name without ".app"; the program is the signature's main
// executable; the icon is the Resources file CFBundleIconFile names (as written, or with ".png").
std::expected<ApplicationEntry, RegistrationError> applicationEntry(const layout::Layout& layout,
                                                                    const std::filesystem::path& bundle);

// Registers the application at `bundle`. Run by root, it writes the bundle's desktop entry atomically
// (mode 0644; an existing entry is left alone when `update` is false); run by anyone else, it only
// validates the bundle. Nothing is written for a bundle that does not validate.
std::expected<void, RegistrationError> registerApplication(const layout::Layout& layout,
                                                           const std::filesystem::path& bundle, bool update);

// The same as a status: 0, or a negative RegistrationStatus.
std::int32_t LSRegisterURL(const layout::Layout& layout, const std::filesystem::path& url, bool update);

} // namespace quenlith::platform::launchservices
