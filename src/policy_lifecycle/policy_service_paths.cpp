#include "policy_lifecycle/policy_service_paths.hpp"

namespace quenlith::lifecycle {
namespace {

// Normalised, without a trailing separator.
std::filesystem::path standardized(const std::filesystem::path& path) {
    auto normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

} // namespace

PolicyServicePaths::PolicyServicePaths(const std::filesystem::path& support, const std::filesystem::path& daemon,
                                       const std::filesystem::path& plist, const std::filesystem::path& application,
                                       const std::optional<std::filesystem::path>& runtime)
    : supportDirectory(standardized(support)),
      transactionDirectory(supportDirectory / transactionDirectoryName),
      journalURL(transactionDirectory / journalName),
      installedDaemon(standardized(daemon)),
      installedPlist(standardized(plist)),
      installedApplication(standardized(application)),
      installedRuntime(runtime ? standardized(*runtime)
                               : supportDirectory.parent_path() / "Quenlith Runtime" / "QuenlithRuntime.app"),
      priorDaemon(transactionDirectory / priorDaemonName),
      priorPlist(transactionDirectory / priorPlistName),
      priorPolicy(transactionDirectory / priorPolicyName),
      priorPolicyMirror(transactionDirectory / priorPolicyMirrorName) {}

PolicyServicePaths PolicyServicePaths::production(const platform::layout::Layout& layout) {
    return PolicyServicePaths(layout.resolve(productionSupportDirectory), layout.resolve(productionInstalledDaemon),
                              layout.resolve(productionInstalledPlist), layout.resolve(productionInstalledApplication),
                              layout.resolve(productionInstalledRuntime));
}

} // namespace quenlith::lifecycle
