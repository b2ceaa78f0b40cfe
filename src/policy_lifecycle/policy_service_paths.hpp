#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/layout/layout.hpp"
#include "policy_identity/policy_product_locations.hpp"
#include "policyd/session_runtime/policy_store.hpp"

namespace quenlith::lifecycle {

// Every path a service transaction may touch, as paths of this machine (the production ones come
// from the Layout, so a test runs the production branches under its own QUENLITH_ROOT).
struct PolicyServicePaths {
    // The product's own names of the production paths; the Layout maps them.
    static constexpr std::string_view productionSupportDirectory = policyd::PolicyStore::productionDirectory;
    static constexpr std::string_view productionInstalledDaemon = "/Library/PrivilegedHelperTools/com.quenlith.policyd";
    static constexpr std::string_view productionInstalledPlist = "/Library/LaunchDaemons/com.quenlith.policyd.plist";
    static constexpr std::string_view productionInstalledApplication = policyd::PolicyProductLocations::applicationBundle;
    static constexpr std::string_view productionInstalledRuntime = policyd::PolicyProductLocations::runtimeBundle;

    static constexpr std::string_view transactionDirectoryName = policyd::PolicyStore::serviceTransactionName;
    static constexpr std::string_view journalName = "transaction.json";
    static constexpr std::string_view priorDaemonName = "policyd.previous";
    static constexpr std::string_view priorPlistName = "launchd.plist.previous";
    static constexpr std::string_view priorPolicyName = "Policy.saved.json";
    static constexpr std::string_view priorPolicyMirrorName = "Policy.mirror.saved.json";

    std::filesystem::path supportDirectory;
    std::filesystem::path transactionDirectory;
    std::filesystem::path journalURL;
    std::filesystem::path installedDaemon;
    std::filesystem::path installedPlist;
    std::filesystem::path installedApplication;
    std::filesystem::path installedRuntime;
    std::filesystem::path priorDaemon;
    std::filesystem::path priorPlist;
    std::filesystem::path priorPolicy;
    std::filesystem::path priorPolicyMirror;

    // The given paths are normalised; without a runtime path the runtime agent lives in "Quenlith
    // Runtime/QuenlithRuntime.app" beside the support directory.
    PolicyServicePaths(const std::filesystem::path& supportDirectory, const std::filesystem::path& installedDaemon,
                       const std::filesystem::path& installedPlist, const std::filesystem::path& installedApplication,
                       const std::optional<std::filesystem::path>& installedRuntime = std::nullopt);

    // The production paths under `layout`.
    static PolicyServicePaths production(const platform::layout::Layout& layout);

    // Whether Guardian is installed: its program or its definition is there (an entry that cannot be
    // examined counts as none). What tells an update from a first installation.
    bool guardianInstalled() const;

    friend bool operator==(const PolicyServicePaths&, const PolicyServicePaths&) = default;
};

} // namespace quenlith::lifecycle
