/*
 * Translates process identities, site rules, browser identities and browser health entries between
 * memory and keyed archives. The first three are built from domain values, and their fields are
 * copied into plain texts and flags. Decoding asks only that the required texts are there; it does
 * not judge what they say. For process identities that judgement comes afterwards, in
 * domainValue(), which turns a well-formed message back into a domain value. A receiver should
 * therefore decode first, then call domainValue() and handle both failures.
 */
#include "policy_shared/protocol/policy_value_messages.hpp"

#include "policy_shared/protocol/policy_xpc_coding.hpp"

namespace quenlith::policy {

using platform::xpc::KeyedArchiver;
using platform::xpc::KeyedUnarchiver;

// Fills one side only and leaves the other without values, which is exactly the shape
// domainValue() asks for, so a message built here converts back.
PolicyProcessIdentityV1::PolicyProcessIdentityV1(const PolicyProcessIdentity& identity) {
    if (const auto* signedIdentity = identity.asSigned()) {
        kind_ = "signed";
        bundleIdentifier_ = signedIdentity->bundleIdentifier;
        teamIdentifier_ = signedIdentity->teamIdentifier;
        signingIdentifier_ = signedIdentity->signingIdentifier;
        designatedRequirement_ = signedIdentity->designatedRequirement;
    } else {
        kind_ = "unsigned";
        // Dereferenced without a test: an identity that is not signed is taken to be unsigned, so
        // a third kind of identity would need its own branch before this one.
        executableSHA256_ = identity.asUnsigned()->executableSHA256;
    }
}

// Checks presence first and reads the optionals only afterwards, so no empty one is dereferenced.
// The two flags are not opposites: with three of the four signing texts both are false, and
// neither kind is accepted.
std::optional<PolicyProcessIdentity> PolicyProcessIdentityV1::domainValue() const {
    const bool allSignedFields = bundleIdentifier_ && teamIdentifier_ && signingIdentifier_ && designatedRequirement_;
    const bool noSignedField = !bundleIdentifier_ && !teamIdentifier_ && !signingIdentifier_ && !designatedRequirement_;
    // A stray digest rules out the signed shape. Kind "signed" with all four texts and a digest
    // gives no value instead of ignoring the extra field.
    if (kind_ == "signed" && allSignedFields && !executableSHA256_) {
        return PolicyProcessIdentity(PolicySignedIdentity{*bundleIdentifier_, *teamIdentifier_, *signingIdentifier_,
                                                          *designatedRequirement_});
    }
    // The mirror case: "unsigned" with a digest and, say, a team identifier is refused, so a
    // message can never be read as both shapes.
    if (kind_ == "unsigned" && noSignedField && executableSHA256_) {
        return PolicyProcessIdentity(PolicyUnsignedIdentity{*executableSHA256_});
    }
    return std::nullopt;
}

// Passes on all five optional fields whatever the kind, so a mixed message that was decoded goes
// out as it came, without being tidied up.
void PolicyProcessIdentityV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("kind", kind_);
    coder.encodeOptionalString("bundle_identifier", bundleIdentifier_);
    coder.encodeOptionalString("team_identifier", teamIdentifier_);
    coder.encodeOptionalString("signing_identifier", signingIdentifier_);
    coder.encodeOptionalString("designated_requirement", designatedRequirement_);
    coder.encodeOptionalString("executable_sha256", executableSHA256_);
}

// Only a missing kind stops the decode. The rest may be absent in any pattern, because which
// fields belong together depends on the kind and is settled in domainValue().
std::optional<PolicyProcessIdentityV1> PolicyProcessIdentityV1::decode(const KeyedUnarchiver& coder) {
    auto kind = PolicyXPCCoding::string(coder, "kind");
    if (!kind) {
        return std::nullopt;
    }
    PolicyProcessIdentityV1 message;
    message.kind_ = std::move(*kind);
    message.bundleIdentifier_ = PolicyXPCCoding::string(coder, "bundle_identifier");
    message.teamIdentifier_ = PolicyXPCCoding::string(coder, "team_identifier");
    message.signingIdentifier_ = PolicyXPCCoding::string(coder, "signing_identifier");
    message.designatedRequirement_ = PolicyXPCCoding::string(coder, "designated_requirement");
    message.executableSHA256_ = PolicyXPCCoding::string(coder, "executable_sha256");
    return message;
}

// The action becomes text here, while the identifier and host are copied from the rule unchanged.
PolicySiteRuleV1::PolicySiteRuleV1(const PolicySiteRule& rule)
    : id_(rule.id), host_(rule.host), includeSubdomains_(rule.includeSubdomains), action_(toString(rule.action)) {}

void PolicySiteRuleV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("id", id_);
    coder.encodeString("host", host_);
    coder.encodeBool("include_subdomains", includeSubdomains_);
    coder.encodeString("action", action_);
}

std::optional<PolicySiteRuleV1> PolicySiteRuleV1::decode(const KeyedUnarchiver& coder) {
    auto texts = PolicyXPCCoding::requiredStrings(coder, {"id", "host", "action"});
    if (!texts) {
        return std::nullopt;
    }
    // Bound by position to the keys in the list above: id, host, action. The flag is no text and
    // is read separately.
    auto& [id, host, action] = *texts;
    PolicySiteRuleV1 message;
    message.id_ = std::move(id);
    message.host_ = std::move(host);
    message.includeSubdomains_ = coder.decodeBoolForKey("include_subdomains");
    message.action_ = std::move(action);
    return message;
}

PolicyBrowserIdentityV1::PolicyBrowserIdentityV1(const PolicyBrowserIdentity& identity)
    : identifier_(identity.identifier),
      bundleIdentifier_(identity.bundleIdentifier),
      designatedRequirement_(identity.designatedRequirement) {}

void PolicyBrowserIdentityV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("identifier", identifier_);
    coder.encodeString("bundle_identifier", bundleIdentifier_);
    coder.encodeString("designated_requirement", designatedRequirement_);
}

std::optional<PolicyBrowserIdentityV1> PolicyBrowserIdentityV1::decode(const KeyedUnarchiver& coder) {
    auto texts = PolicyXPCCoding::requiredStrings(coder, {"identifier", "bundle_identifier", "designated_requirement"});
    if (!texts) {
        return std::nullopt;
    }
    // References into the decoded texts, in key order; the moves below take the texts out of them.
    auto& [identifier, bundleIdentifier, designatedRequirement] = *texts;
    // Goes through a domain value because that is what the constructor takes. The braces fill its
    // fields in order, so this list must follow the order in which PolicyBrowserIdentity declares
    // them.
    return PolicyBrowserIdentityV1(
        PolicyBrowserIdentity{std::move(identifier), std::move(bundleIdentifier), std::move(designatedRequirement)});
}

PolicyBrowserHealthEntryV1::PolicyBrowserHealthEntryV1(std::string browserIdentifier, std::int32_t pid,
                                                       std::uint64_t startIdentity, std::string profileIdentifier,
                                                       bool ready)
    : browserIdentifier_(std::move(browserIdentifier)),
      pid_(pid),
      startIdentity_(startIdentity),
      profileIdentifier_(std::move(profileIdentifier)),
      ready_(ready) {}

void PolicyBrowserHealthEntryV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("browser_identifier", browserIdentifier_);
    coder.encodeInt32("pid", pid_);
    // The archive takes signed numbers, so a start identity of 2^63 or more is stored as a
    // negative one; the cast in decode() restores the same bits.
    coder.encodeInt64("start_identity", static_cast<std::int64_t>(startIdentity_));
    coder.encodeString("profile_identifier", profileIdentifier_);
    coder.encodeBool("ready", ready_);
}

// The two identifiers decide whether there is an entry at all; the process number, start identity
// and flag are taken without a check.
std::optional<PolicyBrowserHealthEntryV1> PolicyBrowserHealthEntryV1::decode(const KeyedUnarchiver& coder) {
    auto texts = PolicyXPCCoding::requiredStrings(coder, {"browser_identifier", "profile_identifier"});
    if (!texts) {
        return std::nullopt;
    }
    auto& [browserIdentifier, profileIdentifier] = *texts;
    // C++ does not fix the order in which these arguments are evaluated. That does no harm,
    // because each read names its key and depends on no earlier one.
    return PolicyBrowserHealthEntryV1(std::move(browserIdentifier), coder.decodeInt32ForKey("pid"),
                                      static_cast<std::uint64_t>(coder.decodeInt64ForKey("start_identity")),
                                      std::move(profileIdentifier), coder.decodeBoolForKey("ready"));
}

} // namespace quenlith::policy
