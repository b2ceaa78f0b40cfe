#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/layout/layout.hpp"
#include "policy_shared/domain/policy_application_policy.hpp"
#include "policy_shared/domain/policy_process_identity.hpp"
#include "policy_shared/domain/policy_process_observation.hpp"

namespace quenlith::policy {

// An application named by its identifier and its path on this machine.
struct PolicyApplicationEntry {
    std::string bundleIdentifier;
    std::string bundlePath;
    friend bool operator==(const PolicyApplicationEntry&, const PolicyApplicationEntry&) = default;
};

// The installed desktop applications with these desktop-entry IDs, each at its entry
// "/usr/share/applications/<id>.desktop" resolved through the Layout.
std::vector<PolicyApplicationEntry> desktopApplicationEntries(const platform::layout::Layout& layout,
                                                              std::span<const std::string_view> desktopIDs);

// Whether `catalog` holds an entry with exactly this identifier and path.
bool catalogContains(const std::vector<PolicyApplicationEntry>& catalog, std::string_view bundleIdentifier,
                     std::string_view bundlePath);

// Matching running processes against identities and application policies. Pure: decisions read
// only their arguments and the fixed tables, whose paths are resolved through the Layout once at
// construction. All text comparisons are exact, whole-text byte equality.
class PolicyProcessMatcher {
public:
    explicit PolicyProcessMatcher(const platform::layout::Layout& layout = platform::layout::Layout());

    // Unsigned identity: the observation's digest equals it. Signed identity: bundle identifier,
    // team identifier and signing identifier all present and equal, and the identity's requirement
    // among the requirements the process satisfies.
    static bool matches(const PolicyProcessObservation& observation, const PolicyProcessIdentity& identity);

    // Platform code at a safety-catalogue row (same identifier and same path), running no code a user
    // could have written: never blocked.
    bool isSafetyExempt(const PolicyProcessObservation& observation) const;

    // The distribution's program of the desktop catalogue (desktopCatalog), running no code a user
    // could have written: never blocked, wherever it belongs.
    static bool isDesktopMember(const PolicyProcessObservation& observation);

    // Safety and desktop exemptions, then forced-blocked identities, then the allowlist (which allows
    // nothing that runs code a user could have written) or the blocklist.
    bool shouldBlock(const PolicyProcessObservation& observation, const PolicyApplicationPolicy& policy) const;

    bool isSafetyApplication(std::string_view bundleIdentifier, std::string_view bundlePath) const;

    // The system applications that are never blocked: the desktop's file managers.
    const std::vector<PolicyApplicationEntry>& safetyCatalog() const { return safetyCatalog_; }

private:
    std::vector<PolicyApplicationEntry> safetyCatalog_;
};

} // namespace quenlith::policy
