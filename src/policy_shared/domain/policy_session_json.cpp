/*
 * Converts a running session and its timing between C++ values and JSON values.
 * decodeActiveSession reads the session's own keys and passes the application policy, site policy,
 * browsers and timing to their decoders, and the toJSON overloads build the same shape back. Both
 * decoders are called from the record's decoding as well as from the fromJSON specializations
 * below, which wrap them in catchDecoding so that a failure comes back as an error value. Only
 * types and keys are checked, not whether the values make sense together.
 */
#include "policy_shared/domain/json_decoders.hpp"

namespace quenlith::policy {
namespace detail {

PolicySessionTiming decodeSessionTiming(const JSONValue& v, const std::string& path) {
    // All six keys are required: the defaults of a freshly built timing do not apply to decoding.
    const ObjectReader object(v, path);
    PolicySessionTiming timing;
    // The schema is stored as read, so decoding and encoding keep an unfamiliar number unchanged.
    timing.schema = object.integer<std::int64_t>("schema");
    timing.mode = object.enumeration<PolicyTimingMode>("mode");
    timing.finishAtUTCMS = object.integer<std::uint64_t>("finish_at_utc_ms");
    timing.anchorGeneration = object.integer<std::uint64_t>("anchor_generation");
    timing.timeSource = object.enumeration<PolicyTimeSource>("time_source");
    timing.countedContinuousMS = object.integer<std::uint64_t>("counted_continuous_ms");
    return timing;
}

// Every key but timing is required. The initial and remaining durations are read independently, so
// a remainder larger than the initial duration still decodes; a caller that relies on their
// relation must check it.
PolicyActiveSession decodeActiveSession(const JSONValue& v, const std::string& path) {
    const ObjectReader object(v, path);
    PolicyActiveSession session;
    session.sessionID = object.string("session_id");
    session.armRequestID = object.string("arm_request_id");
    session.mode = object.enumeration<PolicyMode>("mode");
    session.ownerUID = object.integer<std::uint32_t>("owner_uid");
    session.scope = object.enumeration<PolicyScope>("scope");
    session.goal = object.string("goal");
    session.initialDurationMS = object.integer<std::uint64_t>("initial_duration_ms");
    session.remainingMS = object.integer<std::uint64_t>("remaining_ms");
    session.bootSessionID = object.string("boot_session_id");
    session.continuousCheckpointNS = object.integer<std::uint64_t>("continuous_checkpoint_ns");
    session.authorityServiceBuild = object.string("authority_service_build");
    session.authorityBinarySHA256 = object.string("authority_binary_sha256");
    // The elements are plain strings, so any text is accepted as a plane name at this point.
    session.requiredPlanes = object.list("required_planes", readString);
    // required yields the nested value and pathOf the location to report for it. Both calls must
    // name the same key, or an error inside the policy would point to the wrong place.
    session.appPolicy = decodeApplicationPolicy(object.required("app_policy"), object.pathOf("app_policy"));
    session.sitePolicy = decodeSitePolicy(object.required("site_policy"), object.pathOf("site_policy"));
    session.browserCatalogRevision = object.integer<std::int64_t>("browser_catalog_revision");
    session.requiredBrowsers = object.list("required_browsers", decodeBrowserIdentity);
    session.browserUnhealthyUsedMS = object.integer<std::uint64_t>("browser_unhealthy_used_ms");
    // A missing key and null both mean "no timing"; the canonical form leaves the key out.
    if (const JSONValue* timing = object.optional("timing")) {
        session.timing = decodeSessionTiming(*timing, object.pathOf("timing"));
    }
    return session;
}

} // namespace detail

using detail::catchDecoding;

JSONValue toJSON(const PolicySessionTiming& timing) {
    JSONValue out = JSONValue::object();
    out["schema"] = timing.schema;
    out["mode"] = toJSON(timing.mode);
    out["finish_at_utc_ms"] = timing.finishAtUTCMS;
    out["anchor_generation"] = timing.anchorGeneration;
    out["time_source"] = toJSON(timing.timeSource);
    out["counted_continuous_ms"] = timing.countedContinuousMS;
    return out;
}

JSONValue toJSON(const PolicyActiveSession& session) {
    JSONValue out = JSONValue::object();
    out["session_id"] = session.sessionID;
    out["arm_request_id"] = session.armRequestID;
    out["mode"] = toJSON(session.mode);
    out["owner_uid"] = session.ownerUID;
    out["scope"] = toJSON(session.scope);
    out["goal"] = session.goal;
    out["initial_duration_ms"] = session.initialDurationMS;
    out["remaining_ms"] = session.remainingMS;
    out["boot_session_id"] = session.bootSessionID;
    out["continuous_checkpoint_ns"] = session.continuousCheckpointNS;
    out["authority_service_build"] = session.authorityServiceBuild;
    out["authority_binary_sha256"] = session.authorityBinarySHA256;
    // A list of strings converts to JSON directly, while the browsers below are structs and need
    // their own toJSON one by one.
    out["required_planes"] = session.requiredPlanes;
    out["app_policy"] = toJSON(session.appPolicy);
    out["site_policy"] = toJSON(session.sitePolicy);
    out["browser_catalog_revision"] = session.browserCatalogRevision;
    // Created before the loop so that a session without required browsers still writes an empty
    // array; the decoder needs the key to be present.
    JSONValue browsers = JSONValue::array();
    for (const auto& browser : session.requiredBrowsers) {
        browsers.push_back(toJSON(browser));
    }
    out["required_browsers"] = std::move(browsers);
    out["browser_unhealthy_used_ms"] = session.browserUnhealthyUsedMS;
    // Leaving the key out, rather than writing null, is the form that the byte comparison in
    // PolicySessionProjection::decodeCanonical expects.
    if (session.timing) {
        out["timing"] = toJSON(*session.timing);
    }
    return out;
}

template <>
std::expected<PolicySessionTiming, PolicyJSONError> fromJSON(const JSONValue& v) {
    return catchDecoding<PolicySessionTiming>([&] { return detail::decodeSessionTiming(v, ""); });
}

// Decodes a session on its own. Inside a record the same decoder runs under the record's
// catchDecoding instead, so both routes accept the same sessions.
template <>
std::expected<PolicyActiveSession, PolicyJSONError> fromJSON(const JSONValue& v) {
    return catchDecoding<PolicyActiveSession>([&] { return detail::decodeActiveSession(v, ""); });
}

} // namespace quenlith::policy
