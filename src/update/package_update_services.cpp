/*
 * Assembles the services the package driver runs with in the product, all built on one layout. The
 * result is a plain struct whose members a caller can replace one by one; reopenTimeLimit is left
 * at its default.
 */
#include "update/package_update_services.hpp"

#include <chrono>

#include "platform/log/logger.hpp"
#include "policy_clients/policy_client.hpp"
#include "storage/quenlith_update_policies.hpp"

namespace quenlith::update::QuenlithPackageUpdate {

PackageUpdateServices PackageUpdateServices::standard() { return standard(platform::layout::Layout::fromEnvironment()); }

PackageUpdateServices PackageUpdateServices::standard(platform::layout::Layout layout) {
    PackageUpdateServices services;
    services.alerts = std::make_shared<platform::shell::GtkModalAlertPresenter>(
        platform::log::Logger("com.quenlith.guardian", "updater"));
    services.administrator = platform::privileged::makeAdministratorRunner(layout);
    services.stageRemovalHelper = clients::daemonRemovalHelperStager(layout);
    services.installedCodeCheck = clients::daemonInstalledCodeCheck(layout);
    // The layout is moved only here, after the runner, the stager and the code check have been
    // made from it; moved earlier, they would be built from an emptied value.
    services.layout = std::move(layout);
    services.runningSystemVersion = [] { return platform::proc::runningSystemVersion(); };
    services.now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    services.updateKeys = storage::QuenlithUpdateTrustAnchors::embeddedPublicKeysBase64();
    return services;
}

} // namespace quenlith::update::QuenlithPackageUpdate
