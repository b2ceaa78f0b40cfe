/*
 * Decides whether one observed process is to be terminated under an application policy. A decision
 * passes through ordered gates: basic eligibility, the exemptions for the web view and the
 * product's own two programs, the block on disabling applications, and last the matcher with its
 * own exemptions and the policy's lists. The first gate that answers wins, so moving one changes
 * the outcome. The tables and paths are resolved in the constructor and only read afterwards.
 */
#include "policy_shared/domain/policy_process_eligibility.hpp"

#include <algorithm>
#include <array>

#include "policy_shared/domain/optional_text.hpp"

namespace quenlith::policy {
namespace {

// Applications with which protection could be switched off: terminals, system monitors and system
// settings, as installed desktop entries.
constexpr std::array<std::string_view, 9> kDisablingDesktopIDs{
    "org.gnome.Terminal",   "org.gnome.Console",           "org.kde.konsole",
    "xfce4-terminal",       "debian-xterm",                "gnome-system-monitor",
    "org.kde.plasma-systemmonitor", "org.gnome.Settings", "systemsettings",
};

constexpr std::string_view kTeamIdentifier = "7QK2M5ZR9W";
constexpr std::string_view kApplicationIdentifier = "com.quenlith.app";
constexpr std::string_view kRuntimeIdentifier = "com.quenlith.runtime";
constexpr std::string_view kRuntimeBundlePath = "/Library/Application Support/Quenlith Runtime/QuenlithRuntime.app";
constexpr std::string_view kRuntimeExecutablePath =
    "/Library/Application Support/Quenlith Runtime/QuenlithRuntime.app/Contents/MacOS/QuenlithRuntime";

// Looks the requirement up by its exact text; nothing is evaluated here. The scan must have been
// handed this very text, or the answer is false even for matching code.
bool satisfies(const PolicyProcessObservation& observation, std::string_view requirement) {
    return observation.satisfiedDesignatedRequirements.contains(std::string(requirement));
}

} // namespace

// The resolved paths are kept as text because decisions compare them byte for byte with the
// observed paths.
PolicyProcessEligibility::PolicyProcessEligibility(const platform::layout::Layout& layout)
    : matcher_(layout),
      disablingApps_(desktopApplicationEntries(layout, kDisablingDesktopIDs)),
      runtimeBundlePath_(layout.resolve(kRuntimeBundlePath).string()),
      runtimeExecutablePath_(layout.resolve(kRuntimeExecutablePath).string()) {}

bool PolicyProcessEligibility::requiresAppleBundleAttribution(const std::optional<std::string>& bundleIdentifier,
                                                              const std::optional<std::string>& bundlePath) const {
    // Both optionals are tested before they are dereferenced, and the identifier and path must
    // come from the same table row.
    return bundleIdentifier && bundlePath &&
           (matcher_.isSafetyApplication(*bundleIdentifier, *bundlePath) ||
            catalogContains(disablingApps_, *bundleIdentifier, *bundlePath));
}

bool PolicyProcessEligibility::isEligible(const PolicyProcessObservation& observation,
                                          const PolicyApplicationPolicy& policy, std::int32_t daemonPID) {
    // The pid test also refuses negative values. With uid 499 the process is refused here; with
    // 500 it goes on.
    if (observation.pid < 2 || observation.pid == daemonPID || observation.uid < 500 ||
        observation.executablePath.empty()) {
        return false;
    }
    // An application goes on even when no list names it, since an allowlist has to block unlisted
    // applications. An unlisted command-line tool without a bundle path ends as not eligible, so
    // even an allowlist leaves it running.
    if (observation.bundlePath) {
        return true;
    }
    // Code outside an application is considered only when a list names it.
    const auto matchesObservation = [&](const PolicyProcessIdentity& identity) {
        return PolicyProcessMatcher::matches(observation, identity);
    };
    return std::any_of(policy.listedIdentities.begin(), policy.listedIdentities.end(), matchesObservation) ||
           std::any_of(policy.forcedBlockedIdentities.begin(), policy.forcedBlockedIdentities.end(),
                       matchesObservation);
}

bool PolicyProcessEligibility::shouldBlock(const PolicyProcessObservation& observation,
                                           const PolicyApplicationPolicy& policy, PolicyMode /*mode*/,
                                           std::int32_t daemonPID) const {
    if (!isEligible(observation, policy, daemonPID)) {
        return false;
    }
    // The application's web view's own program, while it runs root's code alone.
    if (observation.isApplicationWebContent && !observation.runsUserWritableCode) {
        return false;
    }
    // The product's own application and runtime agent: only a complete match exempts, and only while
    // they run their own code.
    if (!observation.runsUserWritableCode && satisfies(observation, controllerRequirement) && detail::equals(observation.teamIdentifier, kTeamIdentifier) &&
        detail::equals(observation.signingIdentifier, kApplicationIdentifier) &&
        detail::equals(observation.bundleIdentifier, kApplicationIdentifier)) {
        return false;
    }
    // The runtime agent must also sit at its installed bundle and executable paths. A copy
    // elsewhere with the same signature gets no exemption here and goes on to the checks below.
    if (!observation.runsUserWritableCode && satisfies(observation, engineRequirement) && detail::equals(observation.teamIdentifier, kTeamIdentifier) &&
        detail::equals(observation.signingIdentifier, kRuntimeIdentifier) &&
        detail::equals(observation.bundleIdentifier, kRuntimeIdentifier) &&
        detail::equals(observation.bundlePath, runtimeBundlePath_) &&
        observation.executablePath == runtimeExecutablePath_) {
        return false;
    }
    // Runs before the matcher so that the lists cannot overrule it: a terminal named by an
    // allowlist is still blocked while blockDisablingApps is set.
    if (policy.blockDisablingApps && observation.isApplePlatformBinary && observation.bundleIdentifier &&
        detail::equals(observation.signingIdentifier, *observation.bundleIdentifier) && observation.bundlePath &&
        catalogContains(disablingApps_, *observation.bundleIdentifier, *observation.bundlePath)) {
        return true;
    }
    return matcher_.shouldBlock(observation, policy);
}

} // namespace quenlith::policy
