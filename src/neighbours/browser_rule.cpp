/*
 * Derives a rule's daemon identifier from its stored id, leaving the rule itself unchanged.
 */
#include "neighbours/browser_rule.hpp"

#include <algorithm>
#include <string_view>

#include "policy_shared/domain/policy_validation.hpp"

namespace quenlith::neighbours {

std::optional<std::string> BrowserRule::policyIdentifier() const {
    std::string_view rest = id;
    // The prefix is matched in exact case and removed once.
    if (rest.starts_with("site-")) {
        rest.remove_prefix(5);
    }
    std::string lower(rest);
    // Only A to Z are mapped, so the result does not depend on the locale.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (!policy::PolicyValidation::isCanonicalUUID(lower)) {
        return std::nullopt;
    }
    return lower;
}

} // namespace quenlith::neighbours
