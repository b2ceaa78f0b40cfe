/*
 * Translates process identities, application and site policies and browser identities to JSON and
 * back. Encoding builds the objects directly, with policies calling the encoders of their parts.
 * For decoding, the `fromJSON` specialisations run a reader function inside `catchDecoding`, which
 * delivers either the value or a `PolicyJSONError`. Encoder and decoder share their key names only
 * by convention, so a key renamed on one side must be renamed on the other. Signed and unsigned
 * identities have two forms: snake_case keys with a "kind" inside a `PolicyProcessIdentity`, and
 * camelCase keys without one when they stand alone.
 */
#include "policy_shared/domain/json_decoders.hpp"

namespace quenlith::policy {
namespace detail {

// "kind" is read first because it decides which other keys are needed: one hash for an unsigned
// program, four strings for a signed one.
PolicyProcessIdentity decodeProcessIdentity(const JSONValue& v, const std::string& path) {
    const ObjectReader object(v, path);
    const auto kind = object.enumeration<PolicyProcessIdentity::Kind>("kind");
    // Everything that is not unsigned goes on to the signed branch, so a further kind would be
    // read as signed unless it gets a branch of its own.
    if (kind == PolicyProcessIdentity::Kind::unsigned_) {
        return PolicyUnsignedIdentity{.executableSHA256 = object.string("executable_sha256")};
    }
    // Keys are read in this order, so a missing one is reported at the first gap.
    PolicySignedIdentity identity;
    identity.bundleIdentifier = object.string("bundle_identifier");
    identity.teamIdentifier = object.string("team_identifier");
    identity.signingIdentifier = object.string("signing_identifier");
    identity.designatedRequirement = object.string("designated_requirement");
    return identity;
}

namespace {

// Starting from an explicit array makes an empty list come out as [] rather than null. The order
// of the identities is kept.
JSONValue identityArray(const std::vector<PolicyProcessIdentity>& identities) {
    JSONValue array = JSONValue::array();
    for (const auto& identity : identities) {
        array.push_back(toJSON(identity));
    }
    return array;
}

} // namespace

PolicyApplicationPolicy decodeApplicationPolicy(const JSONValue& v, const std::string& path) {
    const ObjectReader object(v, path);
    PolicyApplicationPolicy policy;
    policy.mode = object.enumeration<PolicyApplicationMode>("mode");
    // The function is passed as the element decoder, so both lists hold the same tagged form that
    // `toJSON(PolicyProcessIdentity)` writes.
    policy.listedIdentities = object.list("listed_identities", decodeProcessIdentity);
    policy.forcedBlockedIdentities = object.list("forced_blocked_identities", decodeProcessIdentity);
    // Optional, but a present key must hold a boolean: null is not "absent" here.
    if (v.contains("block_disabling_apps")) {
        // An absent key leaves the member at its initial value. That is a normal input, because
        // `toJSON` omits the key when the flag is not set.
        policy.blockDisablingApps = object.boolean("block_disabling_apps");
    }
    return policy;
}

// Takes the texts as they are: the form of the host and the uniqueness of the id are not examined
// in this function.
PolicySiteRule decodeSiteRule(const JSONValue& v, const std::string& path) {
    const ObjectReader object(v, path);
    PolicySiteRule rule;
    rule.id = object.string("id");
    rule.host = object.string("host");
    rule.includeSubdomains = object.boolean("include_subdomains");
    rule.action = object.enumeration<PolicySiteAction>("action");
    return rule;
}

PolicySitePolicy decodeSitePolicy(const JSONValue& v, const std::string& path) {
    const ObjectReader object(v, path);
    PolicySitePolicy policy;
    policy.mode = object.enumeration<PolicySiteMode>("mode");
    // Rules keep the order of the array. This function does not compare their number with
    // `maximumSiteRules`.
    policy.rules = object.list("rules", decodeSiteRule);
    return policy;
}

PolicyBrowserIdentity decodeBrowserIdentity(const JSONValue& v, const std::string& path) {
    const ObjectReader object(v, path);
    PolicyBrowserIdentity browser;
    browser.identifier = object.string("identifier");
    browser.bundleIdentifier = object.string("bundle_identifier");
    browser.designatedRequirement = object.string("designated_requirement");
    return browser;
}

} // namespace detail

using detail::catchDecoding;

JSONValue toJSON(const PolicyProcessIdentity& identity) {
    JSONValue out = JSONValue::object();
    // `asSigned` doubles as the test for the kind: a null pointer means the identity is unsigned.
    if (const auto* s = identity.asSigned()) {
        out["kind"] = "signed";
        out["bundle_identifier"] = s->bundleIdentifier;
        out["team_identifier"] = s->teamIdentifier;
        out["signing_identifier"] = s->signingIdentifier;
        out["designated_requirement"] = s->designatedRequirement;
    } else {
        out["kind"] = "unsigned";
        // Dereferenced without a check, which relies on an identity being either signed or
        // unsigned. A third kind would break this line.
        out["executable_sha256"] = identity.asUnsigned()->executableSHA256;
    }
    return out;
}

// The standalone form. It has no "kind" and uses camelCase keys, so `decodeProcessIdentity` cannot
// read it, nor can `fromJSON<PolicySignedIdentity>` read the tagged form.
JSONValue toJSON(const PolicySignedIdentity& identity) {
    JSONValue out = JSONValue::object();
    out["bundleIdentifier"] = identity.bundleIdentifier;
    out["teamIdentifier"] = identity.teamIdentifier;
    out["signingIdentifier"] = identity.signingIdentifier;
    out["designatedRequirement"] = identity.designatedRequirement;
    return out;
}

JSONValue toJSON(const PolicyUnsignedIdentity& identity) {
    JSONValue out = JSONValue::object();
    out["executableSHA256"] = identity.executableSHA256;
    return out;
}

JSONValue toJSON(const PolicyApplicationPolicy& policy) {
    JSONValue out = JSONValue::object();
    out["mode"] = toJSON(policy.mode);
    out["listed_identities"] = detail::identityArray(policy.listedIdentities);
    out["forced_blocked_identities"] = detail::identityArray(policy.forcedBlockedIdentities);
    // Written only when set, so a policy without the flag has three keys and one with it has four.
    // The value false never appears in the output.
    if (policy.blockDisablingApps) {
        out["block_disabling_apps"] = true;
    }
    return out;
}

JSONValue toJSON(const PolicySiteRule& rule) {
    JSONValue out = JSONValue::object();
    out["id"] = rule.id;
    out["host"] = rule.host;
    out["include_subdomains"] = rule.includeSubdomains;
    out["action"] = toJSON(rule.action);
    return out;
}

JSONValue toJSON(const PolicySitePolicy& policy) {
    JSONValue out = JSONValue::object();
    out["mode"] = toJSON(policy.mode);
    JSONValue rules = JSONValue::array();
    for (const auto& rule : policy.rules) {
        rules.push_back(toJSON(rule));
    }
    // The local array is not used again, so it is moved into the object instead of copying every
    // rule.
    out["rules"] = std::move(rules);
    return out;
}

JSONValue toJSON(const PolicyBrowserIdentity& browser) {
    JSONValue out = JSONValue::object();
    out["identifier"] = browser.identifier;
    out["bundle_identifier"] = browser.bundleIdentifier;
    out["designated_requirement"] = browser.designatedRequirement;
    return out;
}

template <>
std::expected<PolicyProcessIdentity, PolicyJSONError> fromJSON(const JSONValue& v) {
    // The reader functions return plain values and have no other way to report failure than
    // throwing; `catchDecoding` turns that into the error side of the result.
    return catchDecoding<PolicyProcessIdentity>([&] { return detail::decodeProcessIdentity(v, ""); });
}

template <>
std::expected<PolicySignedIdentity, PolicyJSONError> fromJSON(const JSONValue& v) {
    // The keys are read here rather than through `decodeProcessIdentity`, because that function
    // expects a "kind" and snake_case names.
    return catchDecoding<PolicySignedIdentity>([&] {
        const detail::ObjectReader object(v, "");
        PolicySignedIdentity identity;
        identity.bundleIdentifier = object.string("bundleIdentifier");
        identity.teamIdentifier = object.string("teamIdentifier");
        identity.signingIdentifier = object.string("signingIdentifier");
        identity.designatedRequirement = object.string("designatedRequirement");
        return identity;
    });
}

template <>
std::expected<PolicyUnsignedIdentity, PolicyJSONError> fromJSON(const JSONValue& v) {
    return catchDecoding<PolicyUnsignedIdentity>([&] {
        const detail::ObjectReader object(v, "");
        return PolicyUnsignedIdentity{.executableSHA256 = object.string("executableSHA256")};
    });
}

template <>
std::expected<PolicyApplicationPolicy, PolicyJSONError> fromJSON(const JSONValue& v) {
    // The policy is built in a local object and returned only after every key has been read, so a
    // failure midway never hands out a half-filled policy.
    return catchDecoding<PolicyApplicationPolicy>([&] { return detail::decodeApplicationPolicy(v, ""); });
}

template <>
std::expected<PolicySiteRule, PolicyJSONError> fromJSON(const JSONValue& v) {
    return catchDecoding<PolicySiteRule>([&] { return detail::decodeSiteRule(v, ""); });
}

template <>
std::expected<PolicySitePolicy, PolicyJSONError> fromJSON(const JSONValue& v) {
    return catchDecoding<PolicySitePolicy>([&] { return detail::decodeSitePolicy(v, ""); });
}

template <>
std::expected<PolicyBrowserIdentity, PolicyJSONError> fromJSON(const JSONValue& v) {
    // Reads the same three snake_case keys that `toJSON(PolicyBrowserIdentity)` writes; browsers
    // have this one form only.
    return catchDecoding<PolicyBrowserIdentity>([&] { return detail::decodeBrowserIdentity(v, ""); });
}

} // namespace quenlith::policy
