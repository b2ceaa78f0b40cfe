#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "policy_shared/protocol/policy_maintenance_lease.hpp"
#include "update/package_update_services.hpp"
#include "update/removal_stage.hpp"
#include "update/started_helper.hpp"

namespace quenlith::update::QuenlithPackageUpdate {

// Application side: stages the removal (the update helper, the sealed removal package and the request
// of `scope`) in a new removal stage and starts the staged helper with "--remove-package" and the
// stage. Refuses the scope "product_update" and any program that does not run from the installed
// application ("Remove the installed copy of Quenlith in Applications."). A stage that was made but
// could not be started is taken away again. `completion` gets the helper's exit status: 0 removed,
// `cancelled` (2) cancelled at the first prompt, 1 otherwise.
Result<std::shared_ptr<StartedHelper>> startRemoval(policy::PolicyProductScope scope, HelperCompletion completion,
                                                    const PackageUpdateServices& services);

// Helper side: runs removal attempts on the stage `stage` until one ends (see the exit statuses
// above): the stage and the running helper are checked, the removal script runs once with
// administrator rights, and the user is told the result; the stage is deleted only after a proven
// removal or a cancelled first attempt (`initialAttempt`), kept with recovery instructions otherwise.
int resumeRemoval(const std::filesystem::path& stage, bool initialAttempt, const PackageUpdateServices& services);

// The alert that ends a removal: `message` as its title, `detail` as its text, the button "Close".
void showRemovalResult(const std::string& message, const std::string& detail, const PackageUpdateServices& services);

} // namespace quenlith::update::QuenlithPackageUpdate
