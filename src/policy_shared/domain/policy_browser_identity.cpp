/*
 * Hashes a browser identity from the same three texts that its equality compares, so equal
 * identities hash alike, as unordered sets and maps require.
 */
#include "policy_shared/domain/policy_browser_identity.hpp"

#include "policy_shared/domain/hash_combine.hpp"

std::size_t std::hash<quenlith::policy::PolicyBrowserIdentity>::operator()(
    const quenlith::policy::PolicyBrowserIdentity& browser) const noexcept {
    using quenlith::policy::detail::hashCombine;
    const std::hash<std::string> text;
    std::size_t seed = text(browser.identifier);
    hashCombine(seed, text(browser.bundleIdentifier));
    hashCombine(seed, text(browser.designatedRequirement));
    return seed;
}
