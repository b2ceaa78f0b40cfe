/*
 * Converts the policy record and the parts stored inside it between C++ values and JSON values.
 * Decoding starts in a fromJSON specialization or in decodeRecord, reads an object key by key
 * through an ObjectReader, and hands each nested object to its own decoder together with the path
 * to it. The decoders return plain values, so a failure leaves them as an exception, which
 * catchDecoding turns into a PolicyJSONError. Encoding mirrors this with the same keys, so a key
 * renamed on one side must be renamed on the other. Nothing here checks one field against another.
 */
#include "policy_shared/domain/json_decoders.hpp"

namespace quenlith::policy {
namespace detail {
namespace {

// Only session_id may lack a value; the other five keys go through readers with no optional form.
// toJSON writes the missing session id as an explicit null, which optionalString has to accept for
// a round trip.
PolicyIdempotencyResult decodeIdempotencyResult(const JSONValue& v, const std::string& path) {
    const ObjectReader object(v, path);
    PolicyIdempotencyResult result;
    result.requestID = object.string("request_id");
    result.operation = object.enumeration<PolicyOperation>("operation");
    result.canonicalRequestSHA256 = object.string("canonical_request_sha256");
    result.sessionID = object.optionalString("session_id");
    result.resultingSessionRevision = object.integer<std::int64_t>("resulting_session_revision");
    result.result = object.enumeration<PolicyResultCode>("result");
    return result;
}

PolicyIdempotencyState decodeIdempotencyState(const JSONValue& v, const std::string& path) {
    const ObjectReader object(v, path);
    // The list reader runs decodeIdempotencyResult on the elements, so one bad element fails the
    // whole state instead of being dropped.
    return PolicyIdempotencyState{.recentResults = object.list("recent_results", decodeIdempotencyResult)};
}

// The type argument of every integer read matches the field it fills: unsigned 32-bit for the
// owner, unsigned 64-bit for durations, signed 64-bit for the rest. Keep them in step, or a value
// the reader accepted would be silently converted on assignment.
PolicyCompletionReceipt decodeCompletionReceipt(const JSONValue& v, const std::string& path) {
    const ObjectReader object(v, path);
    PolicyCompletionReceipt receipt;
    receipt.sessionID = object.string("session_id");
    receipt.completionSequence = object.integer<std::int64_t>("completion_sequence");
    receipt.ownerUID = object.integer<std::uint32_t>("owner_uid");
    receipt.mode = object.enumeration<PolicyMode>("mode");
    receipt.goal = object.string("goal");
    receipt.plannedDurationMS = object.integer<std::uint64_t>("planned_duration_ms");
    receipt.actualContinuousFocusMS = object.integer<std::uint64_t>("actual_continuous_focus_ms");
    receipt.finalSessionRevision = object.integer<std::int64_t>("final_session_revision");
    receipt.reason = object.enumeration<PolicyCompletionReason>("reason");
    receipt.blockedApplicationCount = object.integer<std::int64_t>("blocked_application_count");
    receipt.completionWallTimeMS = object.integer<std::int64_t>("completion_wall_time_ms");
    // Missing and null both leave the receipt without timing. When the object is there, it must be
    // a complete timing, because decodeSessionTiming has no optional keys.
    if (const JSONValue* timing = object.optional("timing")) {
        receipt.timing = decodeSessionTiming(*timing, object.pathOf("timing"));
    }
    return receipt;
}

PolicyEngineCleanup decodeEngineCleanup(const JSONValue& v, const std::string& path) {
    const ObjectReader object(v, path);
    PolicyEngineCleanup cleanup;
    cleanup.ownerUID = object.integer<std::uint32_t>("owner_uid");
    cleanup.bootSessionID = object.string("boot_session_id");
    return cleanup;
}

} // namespace

// Stands outside the unnamed namespace because decodeProjection calls it for the embedded record.
// Its failures are thrown, so a caller must run it inside catchDecoding.
PolicyRecord decodeRecord(const JSONValue& v, const std::string& path) {
    const ObjectReader object(v, path);
    PolicyRecord record;
    // Any integer is kept as the schema here; refusing an unsupported one is left to the caller.
    record.schema = object.integer<std::int64_t>("schema");
    record.storeGeneration = object.integer<std::int64_t>("store_generation");
    record.controllerUID = object.integer<std::uint32_t>("controller_uid");
    record.phase = object.enumeration<PolicyPhase>("phase");
    record.sessionRevision = object.integer<std::int64_t>("session_revision");
    if (const JSONValue* active = object.optional("active")) {
        record.active = decodeActiveSession(*active, object.pathOf("active"));
    }
    // Unlike the session, the receipt and the cleanup, this object must be present even when no
    // result is remembered.
    record.idempotency = decodeIdempotencyState(object.required("idempotency"), object.pathOf("idempotency"));
    record.completionSequence = object.integer<std::int64_t>("completion_sequence");
    if (const JSONValue* receipt = object.optional("completion_receipt")) {
        record.completionReceipt = decodeCompletionReceipt(*receipt, object.pathOf("completion_receipt"));
    }
    if (const JSONValue* cleanup = object.optional("pending_engine_cleanup")) {
        record.pendingEngineCleanup = decodeEngineCleanup(*cleanup, object.pathOf("pending_engine_cleanup"));
    }
    return record;
}

} // namespace detail

using detail::catchDecoding;

JSONValue toJSON(const PolicyIdempotencyResult& result) {
    JSONValue out = JSONValue::object();
    out["request_id"] = result.requestID;
    out["operation"] = toJSON(result.operation);
    out["canonical_request_sha256"] = result.canonicalRequestSHA256;
    // Both branches are spelled as JSONValue because the conditional operator needs one common
    // type. A missing id stays visible as null rather than as a left-out key.
    out["session_id"] = result.sessionID ? JSONValue(*result.sessionID) : JSONValue(nullptr);
    out["resulting_session_revision"] = result.resultingSessionRevision;
    out["result"] = toJSON(result.result);
    return out;
}

JSONValue toJSON(const PolicyIdempotencyState& state) {
    // Starting from an array value means a state without results still encodes as an empty list,
    // so the key that decodeIdempotencyState requires is there.
    JSONValue results = JSONValue::array();
    for (const auto& result : state.recentResults) {
        results.push_back(toJSON(result));
    }
    JSONValue out = JSONValue::object();
    out["recent_results"] = std::move(results);
    return out;
}

JSONValue toJSON(const PolicyCompletionReceipt& receipt) {
    JSONValue out = JSONValue::object();
    out["session_id"] = receipt.sessionID;
    out["completion_sequence"] = receipt.completionSequence;
    out["owner_uid"] = receipt.ownerUID;
    out["mode"] = toJSON(receipt.mode);
    out["goal"] = receipt.goal;
    out["planned_duration_ms"] = receipt.plannedDurationMS;
    out["actual_continuous_focus_ms"] = receipt.actualContinuousFocusMS;
    out["final_session_revision"] = receipt.finalSessionRevision;
    out["reason"] = toJSON(receipt.reason);
    out["blocked_application_count"] = receipt.blockedApplicationCount;
    out["completion_wall_time_ms"] = receipt.completionWallTimeMS;
    // The key is left out when there is no timing. Input with a null timing therefore decodes, but
    // encodes to something different.
    if (receipt.timing) {
        out["timing"] = toJSON(*receipt.timing);
    }
    return out;
}

JSONValue toJSON(const PolicyEngineCleanup& cleanup) {
    JSONValue out = JSONValue::object();
    out["owner_uid"] = cleanup.ownerUID;
    out["boot_session_id"] = cleanup.bootSessionID;
    return out;
}

// Absence has two forms here: active and completion_receipt become null, while
// pending_engine_cleanup is left out. The decoder takes either form for all three, but
// PolicySessionProjection::decodeCanonical compares re-encoded bytes, so switching a key from one
// form to the other would make it refuse files already written.
JSONValue toJSON(const PolicyRecord& record) {
    JSONValue out = JSONValue::object();
    out["schema"] = record.schema;
    out["store_generation"] = record.storeGeneration;
    out["controller_uid"] = record.controllerUID;
    out["phase"] = toJSON(record.phase);
    out["session_revision"] = record.sessionRevision;
    out["active"] = record.active ? toJSON(*record.active) : JSONValue(nullptr);
    out["idempotency"] = toJSON(record.idempotency);
    out["completion_sequence"] = record.completionSequence;
    out["completion_receipt"] = record.completionReceipt ? toJSON(*record.completionReceipt) : JSONValue(nullptr);
    if (record.pendingEngineCleanup) {
        out["pending_engine_cleanup"] = toJSON(*record.pendingEngineCleanup);
    }
    return out;
}

// The argument is the same for every specialization, so the type cannot be deduced from it;
// callers name it, as in fromJSON<PolicyIdempotencyResult>(v).
template <>
std::expected<PolicyIdempotencyResult, PolicyJSONError> fromJSON(const JSONValue& v) {
    return catchDecoding<PolicyIdempotencyResult>([&] { return detail::decodeIdempotencyResult(v, ""); });
}

template <>
std::expected<PolicyIdempotencyState, PolicyJSONError> fromJSON(const JSONValue& v) {
    return catchDecoding<PolicyIdempotencyState>([&] { return detail::decodeIdempotencyState(v, ""); });
}

template <>
std::expected<PolicyCompletionReceipt, PolicyJSONError> fromJSON(const JSONValue& v) {
    return catchDecoding<PolicyCompletionReceipt>([&] { return detail::decodeCompletionReceipt(v, ""); });
}

template <>
std::expected<PolicyEngineCleanup, PolicyJSONError> fromJSON(const JSONValue& v) {
    return catchDecoding<PolicyEngineCleanup>([&] { return detail::decodeEngineCleanup(v, ""); });
}

template <>
std::expected<PolicyRecord, PolicyJSONError> fromJSON(const JSONValue& v) {
    return catchDecoding<PolicyRecord>([&] { return detail::decodeRecord(v, ""); });
}

} // namespace quenlith::policy
