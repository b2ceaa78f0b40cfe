#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/layout/layout.hpp"
#include "policy_shared/domain/policy_application_policy.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_process_matcher.hpp"
#include "policy_shared/domain/policy_process_observation.hpp"

namespace quenlith::policy {

// The complete blocking decision for one observed process. Pure: it reads its arguments and fixed
// tables (paths resolved through the Layout once, at construction), keeps no state and is safe to
// call from any thread.
class PolicyProcessEligibility {
public:
    // The code requirements of the product's own application and runtime agent.
    static constexpr std::string_view controllerRequirement =
        R"(anchor apple generic and certificate leaf[subject.OU] = "7QK2M5ZR9W" and identifier "com.quenlith.app")";
    static constexpr std::string_view engineRequirement =
        R"(anchor apple generic and certificate leaf[subject.OU] = "7QK2M5ZR9W" and identifier "com.quenlith.runtime")";

    explicit PolicyProcessEligibility(const platform::layout::Layout& layout = platform::layout::Layout());

    // Whether the (identifier, path) pair names a safety-catalogue or disabling application; false
    // when either is absent. The identity resolver asks it for platform code.
    bool requiresAppleBundleAttribution(const std::optional<std::string>& bundleIdentifier,
                                        const std::optional<std::string>& bundlePath) const;

    // Whether the process may be considered for blocking at all: not pid 0 or 1, not the daemon, a
    // user id of 500 or more, a known executable; code outside an application only when it matches a
    // listed or forced-blocked identity.
    static bool isEligible(const PolicyProcessObservation& observation, const PolicyApplicationPolicy& policy,
                           std::int32_t daemonPID);

    // Terminate this process? Eligibility, the product's own application and runtime agent, the
    // disabling applications when the policy blocks them, then the policy's lists. `mode` does not
    // change the answer.
    bool shouldBlock(const PolicyProcessObservation& observation, const PolicyApplicationPolicy& policy,
                     PolicyMode mode, std::int32_t daemonPID) const;

    const PolicyProcessMatcher& matcher() const { return matcher_; }
    // Terminals, system monitors and system settings: blocked when the policy blocks disabling apps.
    const std::vector<PolicyApplicationEntry>& disablingApps() const { return disablingApps_; }

private:
    PolicyProcessMatcher matcher_;
    std::vector<PolicyApplicationEntry> disablingApps_;
    std::string runtimeBundlePath_;
    std::string runtimeExecutablePath_;
};

} // namespace quenlith::policy
