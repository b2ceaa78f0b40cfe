/*
 * Turns the given locations into the normalised set of paths a service transaction works on, and
 * tells whether the daemon's files are on disk. The constructor cleans the caller's paths and
 * derives the journal and the saved copies from the support directory; production() feeds it paths
 * mapped by the Layout.
 */
#include "policy_lifecycle/policy_service_paths.hpp"

#include <system_error>

namespace quenlith::lifecycle {
namespace {

// Examines the entry itself without following a link, so a dangling symlink still counts as
// present.
bool entryExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found && !error;
}

// Normalised, without a trailing separator.
std::filesystem::path standardized(const std::filesystem::path& path) {
    auto normal = path.lexically_normal();
    // "/a/b/" normalises with an empty filename and its parent is "/a/b"; the root has no relative
    // part and stays "/".
    if (!normal.has_filename() && normal.has_relative_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

} // namespace

// supportDirectory must stay declared ahead of the members built from it. The runtime default also
// needs its trailing separator gone: parent_path() of "/a/b/" would be "/a/b", not "/a".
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

bool PolicyServicePaths::guardianInstalled() const { return entryExists(installedDaemon) || entryExists(installedPlist); }

} // namespace quenlith::lifecycle
