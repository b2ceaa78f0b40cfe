#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "policy_shared/domain/policy_active_session.hpp"
#include "policy_shared/domain/policy_application_policy.hpp"
#include "policy_shared/domain/policy_browser_identity.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"
#include "policy_shared/domain/policy_site_policy.hpp"

namespace quenlith::policyd {

// SHA-256 digests (64 lowercase hexadecimal characters) of session data, over the canonical JSON
// text: compact, keys in byte order at every level, "/" unescaped, absent optionals left out. The
// nested policies and browsers use the record's own keys, so the runtime agent computes the same
// digest over the policy it adopted. Pure; no value only when a text is not valid UTF-8 (which a
// validated session or message never holds).
namespace PolicyDigests {

// What a session enforces in the browser: {"app", "browsers", "site"} of its application policy,
// required browsers (stored order) and site policy. Remaining time, revision and allowance do not
// take part.
std::optional<std::string> policyDigest(const policy::PolicyActiveSession& session);

// What a begin asked for: {"appPolicy", "browsers", "catalogRevision", "durationMS", "goal", "mode",
// "ownerUID", "sitePolicy", "timingMode"}, the last only when a timing mode is given. The policies
// are the ones arming built (lists sorted), the browsers in message order.
std::optional<std::string> beginDigest(std::uint32_t ownerUID, policy::PolicyMode mode, const std::string& goal,
                                       std::uint64_t durationMS, std::optional<policy::PolicyTimingMode> timingMode,
                                       const policy::PolicyApplicationPolicy& appPolicy,
                                       const policy::PolicySitePolicy& sitePolicy, std::int64_t catalogRevision,
                                       const std::vector<policy::PolicyBrowserIdentity>& browsers);

} // namespace PolicyDigests
} // namespace quenlith::policyd
