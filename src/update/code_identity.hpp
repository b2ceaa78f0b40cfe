#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "update/package_update_services.hpp"

namespace quenlith::update::QuenlithPackageUpdate {

// The code requirement of the maker's code with `identifier`: "anchor apple generic and certificate
// leaf[subject.OU] = "7QK2M5ZR9W" and identifier "<identifier>"".
std::string codeRequirement(std::string_view identifier);

// Checks the code at `path` before it is trusted: the entry itself (never followed) exists, belongs
// to `owner`, is not writable by group or others and is a regular file or a folder ("The installed
// update code has unsafe metadata."); then its signature validates strictly and meets
// codeRequirement(identifier) ("The installed update code could not be authenticated."). Root's code
// whose program this user may not read (installed execute-only) is checked by Guardian instead, which
// must have validated the code at `path` with that program.
Result<void> verifyCode(const std::filesystem::path& path, std::string_view identifier, uid_t owner,
                        const platform::layout::Layout& layout);
// The same, Guardian asked through `services.installedCodeCheck` (none set: unreadable code is refused).
Result<void> verifyCode(const std::filesystem::path& path, std::string_view identifier, uid_t owner,
                        const PackageUpdateServices& services);

struct InstalledVersion {
    std::string version; // CFBundleShortVersionString
    std::int64_t build = 0; // CFBundleVersion
    friend bool operator==(const InstalledVersion&, const InstalledVersion&) = default;
};

// The installed application's version and build: the application verified as root-owned code of
// "com.quenlith.app", then its "Contents/Info.plist" read as a stable root-owned file of at most
// 1 MiB. A property list without a text version, or whose build is not a decimal integer, is "The
// installed application identity is invalid."; a parse error is passed on.
Result<InstalledVersion> installedVersion(const platform::layout::Layout& layout);

// Opens the installed application with the "open" tool and waits for it; a non-zero status is
// "Quenlith was updated. Open it from Applications to continue.".
Result<void> reopen(const PackageUpdateServices& services);

} // namespace quenlith::update::QuenlithPackageUpdate
