#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "storage/quenlith_signed_manifest.hpp"
#include "update/code_identity.hpp"
#include "update/package_update_services.hpp"
#include "update/started_helper.hpp"

namespace quenlith::update::QuenlithPackageUpdate {

// Application side: starts the installed update helper with "--install-package", the staged manifest
// and the channel. Refuses before any process exists when this program does not run from the
// installed application ("Update the installed copy of Quenlith in Applications.") or when the helper
// inside it is not root-owned code of "com.quenlith.app.update". `completion` gets the helper's exit
// status: 0 installed, `cancelled` (2) cancelled at the prompt, 1 failed.
Result<std::shared_ptr<StartedHelper>> start(const std::filesystem::path& manifest, const std::string& channel,
                                             HelperCompletion completion, const PackageUpdateServices& services);

// Helper side: verifies the request again on its own (user, manifest signature and freshness,
// eligibility for the installed application, the package beside the manifest), runs the verified
// installer script once with administrator rights, checks that the installed application is the
// verified release and reopens it. Answers 0, `cancelled` (a dismissed prompt, without any alert) or
// 1. A failure is shown in an alert only when `parentIsAlive` says the application that asked has
// gone; otherwise that application reports it.
int install(const std::filesystem::path& manifestURL, const std::string& channel,
            const std::function<bool()>& parentIsAlive, const PackageUpdateServices& services);

// The check after an installation: `installed` must give the manifest's version and build ("The
// installed app does not match the verified update." otherwise); then `reopen` is called.
Result<void> complete(const storage::QuenlithSignedManifest& manifest,
                      const std::function<Result<InstalledVersion>()>& installed,
                      const std::function<Result<void>()>& reopen);

// The platform's numeric string comparison (negative, zero, positive): runs of digits compare by
// their value, every other character by its code, a prefix before the longer text. "26.10" is after
// "26.9.0".
int compareNumerically(std::string_view a, std::string_view b);

} // namespace quenlith::update::QuenlithPackageUpdate
