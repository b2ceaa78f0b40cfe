/*
 * Matches observed processes against identities and applies a policy's lists to them. The
 * constructor turns the fixed desktop IDs into a table of identifier and path pairs, which the
 * safety check later searches. The blocking decision tests the two exemptions first, then the
 * forced-blocked identities, and only then the mode's list.
 */
#include "policy_shared/domain/policy_process_matcher.hpp"

#include <algorithm>
#include <array>

#include "policy_shared/domain/optional_text.hpp"
#include "policy_shared/domain/policy_desktop_catalog.hpp"

namespace quenlith::policy {
namespace {

// The desktop's file managers, as installed desktop entries.
constexpr std::array<std::string_view, 3> kSafetyDesktopIDs{"org.gnome.Nautilus", "org.kde.dolphin", "thunar"};

} // namespace

std::vector<PolicyApplicationEntry> desktopApplicationEntries(const platform::layout::Layout& layout,
                                                              std::span<const std::string_view> desktopIDs) {
    std::vector<PolicyApplicationEntry> entries;
    entries.reserve(desktopIDs.size());
    for (const std::string_view id : desktopIDs) {
        // For "thunar" the path handed to the Layout is "/usr/share/applications/thunar.desktop",
        // while the identifier stays "thunar".
        entries.push_back(PolicyApplicationEntry{
            std::string(id), layout.resolve("/usr/share/applications/" + std::string(id) + ".desktop").string()});
    }
    return entries;
}

bool catalogContains(const std::vector<PolicyApplicationEntry>& catalog, std::string_view bundleIdentifier,
                     std::string_view bundlePath) {
    return std::any_of(catalog.begin(), catalog.end(), [&](const PolicyApplicationEntry& entry) {
        // Both halves must match within one entry; an identifier from one row with the path of
        // another is not a match.
        return entry.bundleIdentifier == bundleIdentifier && entry.bundlePath == bundlePath;
    });
}

PolicyProcessMatcher::PolicyProcessMatcher(const platform::layout::Layout& layout)
    : safetyCatalog_(desktopApplicationEntries(layout, kSafetyDesktopIDs)) {}

bool PolicyProcessMatcher::matches(const PolicyProcessObservation& observation, const PolicyProcessIdentity& identity) {
    if (const auto* u = identity.asUnsigned()) {
        return detail::equals(observation.executableSHA256, u->executableSHA256);
    }
    // The dereference holds because the variant has only two alternatives and the unsigned one has
    // returned above.
    const PolicySignedIdentity& s = *identity.asSigned();
    return detail::equals(observation.bundleIdentifier, s.bundleIdentifier) &&
           detail::equals(observation.teamIdentifier, s.teamIdentifier) &&
           detail::equals(observation.signingIdentifier, s.signingIdentifier) &&
           observation.satisfiedDesignatedRequirements.contains(s.designatedRequirement);
}

bool PolicyProcessMatcher::isSafetyApplication(std::string_view bundleIdentifier, std::string_view bundlePath) const {
    return catalogContains(safetyCatalog_, bundleIdentifier, bundlePath);
}

bool PolicyProcessMatcher::isSafetyExempt(const PolicyProcessObservation& observation) const {
    // The presence tests come before the dereferences, so a process without an identifier or a
    // bundle path is simply not exempt.
    return observation.isApplePlatformBinary && !observation.runsUserWritableCode && observation.bundleIdentifier &&
           observation.bundlePath && isSafetyApplication(*observation.bundleIdentifier, *observation.bundlePath);
}

bool PolicyProcessMatcher::isDesktopMember(const PolicyProcessObservation& observation) {
    // Membership is looked up by executable path, so unlike the safety check it needs neither a
    // bundle identifier nor a bundle path.
    return observation.isApplePlatformBinary && !observation.runsUserWritableCode &&
           desktopMemberOf(observation.executablePath) != nullptr;
}

bool PolicyProcessMatcher::shouldBlock(const PolicyProcessObservation& observation,
                                       const PolicyApplicationPolicy& policy) const {
    // Tested before any list, so even a forced-blocked identity cannot block an exempt process.
    if (isSafetyExempt(observation) || isDesktopMember(observation)) {
        return false;
    }
    const auto matchesObservation = [&](const PolicyProcessIdentity& identity) { return matches(observation, identity); };
    // Applies in both modes and wins over the list: an identity that is both forced-blocked and on
    // an allowlist is blocked.
    if (std::any_of(policy.forcedBlockedIdentities.begin(), policy.forcedBlockedIdentities.end(), matchesObservation)) {
        return true;
    }
    const bool listed =
        std::any_of(policy.listedIdentities.begin(), policy.listedIdentities.end(), matchesObservation);
    // An empty list blocks nothing more in blocklist mode, but in allowlist mode it blocks
    // everything that gets this far.
    if (policy.mode == PolicyApplicationMode::blocklist) {
        return listed;
    }
    // An allowlist allows the code it names, not a user's code run inside it.
    return !listed || observation.runsUserWritableCode;
}

} // namespace quenlith::policy
