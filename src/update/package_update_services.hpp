#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/layout/layout.hpp"
#include "platform/privileged/administrator_runner.hpp"
#include "platform/proc/system_version.hpp"
#include "platform/shell/modal_alert.hpp"
#include "platform/xpc/peer.hpp"
#include "policy_clients/removal_helper_stager.hpp"
#include "policy_identity/policy_product_locations.hpp"
#include "storage/quenlith_update_security_error.hpp"

// The package installation and removal driver, one source for the application (which starts the
// update helper) and the update helper (which does the work).
namespace quenlith::update::QuenlithPackageUpdate {

using Error = storage::QuenlithUpdateSecurityError;
template <class T>
using Result = std::expected<T, Error>;

// The installed application, by its canonical path (the Layout maps it).
inline constexpr std::string_view application = "/Applications/Quenlith.app";
// The largest update package accepted.
inline constexpr std::int64_t maximumPackageBytes = 4294967296;
// The exit status of an installation or removal the user cancelled at the administrator prompt.
inline constexpr int cancelled = 2;

// The update helper inside the application, and the two signing identifiers.
inline constexpr std::string_view helperInApplication = policyd::PolicyProductLocations::updateHelperInApplication;
inline constexpr std::string_view helperIdentifier = policyd::PolicyProductLocations::updateHelperIdentifier;
inline constexpr std::string_view applicationIdentifier = "com.quenlith.app";

// What the driver uses of the machine. The product takes `standard()`; tests substitute alerts, the
// administrator runner, the helper's stager, the running system version and the clock.
struct PackageUpdateServices {
    platform::layout::Layout layout;
    std::shared_ptr<platform::shell::ModalAlertPresenter> alerts;
    std::shared_ptr<platform::privileged::AdministratorRunner> administrator;
    clients::RemovalHelperStager stageRemovalHelper;
    // Guardian's check of installed code this user may not read.
    platform::xpc::InstalledCodeCheck installedCodeCheck;
    std::function<std::optional<platform::proc::SystemVersion>()> runningSystemVersion;
    // Seconds since 1970.
    std::function<double()> now;
    // The update-signing keys manifests must verify with (the build's own by default).
    std::map<std::string, std::string> updateKeys;
    // How long reopening the application may take.
    std::chrono::milliseconds reopenTimeLimit{60000};

    // The Layout of this process's environment, GTK alerts, the administrator runner for this process,
    // a connection of its own to Guardian for each stage and each code check, the kernel release, the
    // wall clock and the build's update-signing key.
    static PackageUpdateServices standard();
    // The same on `layout`.
    static PackageUpdateServices standard(platform::layout::Layout layout);
};

} // namespace quenlith::update::QuenlithPackageUpdate
