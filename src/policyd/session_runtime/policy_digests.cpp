/*
 * Turns session data into digests that can be compared in place of the data itself. Both public
 * functions build a JSON object and pass it to one helper, which writes the canonical text and
 * hashes it. Key names and value forms are therefore part of the digest: changing one changes the
 * result for the same session.
 */
#include "policyd/session_runtime/policy_digests.hpp"

#include "platform/crypto/sha256.hpp"
#include "platform/json/canonical_writer.hpp"
#include "policy_shared/domain/policy_json.hpp"

namespace quenlith::policyd {

namespace {

using platform::json::Value;

// Array order survives canonical writing, so the same browsers in another order give another
// digest.
Value browsersJSON(const std::vector<policy::PolicyBrowserIdentity>& browsers) {
    Value list = Value::array();
    for (const auto& browser : browsers) {
        list.push_back(policy::toJSON(browser));
    }
    return list;
}

std::optional<std::string> digestOf(const Value& value) {
    // Keys are sorted here, so the order in which callers assign them has no effect.
    const auto text = platform::json::writeCanonical(value, platform::json::KeyOrder::bytewise);
    if (!text) {
        return std::nullopt;
    }
    return platform::crypto::sha256Hex(*text);
}

} // namespace

// Anything added here must also be added wherever the same digest is computed, or the two will
// stop matching.
std::optional<std::string> PolicyDigests::policyDigest(const policy::PolicyActiveSession& session) {
    Value value = Value::object();
    value["app"] = policy::toJSON(session.appPolicy);
    value["site"] = policy::toJSON(session.sitePolicy);
    value["browsers"] = browsersJSON(session.requiredBrowsers);
    return digestOf(value);
}

std::optional<std::string> PolicyDigests::beginDigest(std::uint32_t ownerUID, policy::PolicyMode mode,
                                                      const std::string& goal, std::uint64_t durationMS,
                                                      std::optional<policy::PolicyTimingMode> timingMode,
                                                      const policy::PolicyApplicationPolicy& appPolicy,
                                                      const policy::PolicySitePolicy& sitePolicy,
                                                      std::int64_t catalogRevision,
                                                      const std::vector<policy::PolicyBrowserIdentity>& browsers) {
    Value value = Value::object();
    value["ownerUID"] = ownerUID;
    value["mode"] = policy::toJSON(mode);
    value["goal"] = goal;
    value["durationMS"] = durationMS;
    // An absent mode leaves the key out instead of writing null, which would be different text and
    // so a different digest.
    if (timingMode) {
        value["timingMode"] = policy::toJSON(*timingMode);
    }
    value["appPolicy"] = policy::toJSON(appPolicy);
    value["sitePolicy"] = policy::toJSON(sitePolicy);
    value["catalogRevision"] = catalogRevision;
    value["browsers"] = browsersJSON(browsers);
    return digestOf(value);
}

} // namespace quenlith::policyd
