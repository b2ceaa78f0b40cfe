/*
 * Derives two values from a process identity: the text that orders identity lists and the hash for
 * unordered containers. Both branch on the variant and read every field that equality compares, so
 * equal identities give equal results.
 */
#include "policy_shared/domain/policy_process_identity.hpp"

#include "policy_shared/domain/hash_combine.hpp"

namespace quenlith::policy {

std::string PolicyProcessIdentity::canonicalSortKey() const {
    std::string key;
    if (const auto* s = asSigned()) {
        // The 10 is the six letters of "signed" plus the four NUL separators.
        key.reserve(10 + s->teamIdentifier.size() + s->signingIdentifier.size() + s->bundleIdentifier.size() +
                    s->designatedRequirement.size());
        key += "signed";
        key += '\0';
        key += s->teamIdentifier;
        key += '\0';
        key += s->signingIdentifier;
        key += '\0';
        key += s->bundleIdentifier;
        key += '\0';
        key += s->designatedRequirement;
    } else {
        const auto& u = std::get<PolicyUnsignedIdentity>(value);
        key += "unsigned";
        key += '\0';
        key += u.executableSHA256;
    }
    return key;
}

} // namespace quenlith::policy

std::size_t std::hash<quenlith::policy::PolicyProcessIdentity>::operator()(
    const quenlith::policy::PolicyProcessIdentity& identity) const noexcept {
    using quenlith::policy::detail::hashCombine;
    const std::hash<std::string> text;
    // Starting from the variant index, 0 for signed and 1 for unsigned, mixes the kind into the
    // hash as well as the texts.
    std::size_t seed = identity.value.index();
    if (const auto* s = identity.asSigned()) {
        hashCombine(seed, text(s->bundleIdentifier));
        hashCombine(seed, text(s->teamIdentifier));
        hashCombine(seed, text(s->signingIdentifier));
        hashCombine(seed, text(s->designatedRequirement));
    } else {
        hashCombine(seed, text(identity.asUnsigned()->executableSHA256));
    }
    return seed;
}
