/*
 * Writes policy records in one canonical byte form and accepts only that form back. Decoding goes
 * through stages in a fixed order: size limit, parsing, a check of keys and containers on the raw
 * JSON, typed decoding, the record rules, and a re-encoding that must equal the input byte for
 * byte. Encoding applies the same rules and the same writer, so both directions agree on what a
 * valid record is. Shape and rule checks throw ValidationFailure, which the two public functions
 * catch and return as an error value.
 */
#include <initializer_list>

#include "platform/json/canonical_writer.hpp"
#include "platform/json/parse.hpp"
#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/domain/policy_json.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/domain/validation_rules.hpp"

namespace quenlith::policy {
namespace {

using detail::invalid;
using KeyList = std::initializer_list<std::string_view>;

// The closed shape of a stored record: every object carries exactly the keys its type writes. Only
// keys and container kinds are looked at here; scalar types are the typed decoding's business.

const JSONValue& rawDictionary(const JSONValue& v, const char* field) {
    // Null is not an object, so it is refused here too; a member that may be null has to be tested
    // by the caller first.
    if (!v.is_object()) {
        invalid(field);
    }
    return v;
}

// `required` must all be present; an `optional` key is admitted when present; nothing else.
const JSONValue& dictionary(const JSONValue& v, KeyList required, KeyList optional, const char* field,
                            const char* shapeField) {
    // The two names separate the failures: `field` is reported when the value is no object at all,
    // `shapeField` when its keys are wrong.
    const JSONValue& object = rawDictionary(v, field);
    // Foreign keys are found by counting, not by searching. Once the required keys are known to be
    // present and the optional ones found are added, any surplus must be an unlisted key: with
    // "mode" and "rules" required, an object that also has "note" has size 3 against an expected
    // 2. This holds only while no key is listed twice or in both lists.
    std::size_t expected = required.size();
    for (const std::string_view key : required) {
        if (!object.contains(key)) {
            invalid(shapeField);
        }
    }
    for (const std::string_view key : optional) {
        if (object.contains(key)) {
            ++expected;
        }
    }
    if (object.size() != expected) {
        invalid(shapeField);
    }
    return object;
}

const JSONValue& array(const JSONValue& v, const char* field) {
    if (!v.is_array()) {
        invalid(field);
    }
    return v;
}

void validateTimingShape(const JSONValue& v) {
    dictionary(v, {"schema", "mode", "finish_at_utc_ms", "anchor_generation", "time_source", "counted_continuous_ms"},
               {}, "timing", "timing.shape");
}

// The key set depends on "kind", so that member is read before the closed check. An "unsigned"
// identity that also carries "team_identifier" has three keys where two are expected and fails as
// identity.shape.
void validateIdentityShape(const JSONValue& v) {
    const JSONValue& object = rawDictionary(v, "identity");
    const auto kind = object.find("kind");
    // The string test must come before get_ref, which needs the value to hold a string.
    if (kind == object.end() || !kind->is_string()) {
        invalid("identity.kind");
    }
    const std::string& name = kind->get_ref<const std::string&>();
    if (name == "signed") {
        dictionary(object,
                   {"kind", "bundle_identifier", "team_identifier", "signing_identifier", "designated_requirement"}, {},
                   "identity", "identity.shape");
    } else if (name == "unsigned") {
        dictionary(object, {"kind", "executable_sha256"}, {}, "identity", "identity.shape");
    } else {
        invalid("identity.shape");
    }
}

void validateActiveShape(const JSONValue& v) {
    // Once this returns, the required keys are known to be present, so the at() lookups below
    // cannot miss. The same holds for app_policy and site_policy after their own checks.
    const JSONValue& active = dictionary(
        v,
        {"session_id", "arm_request_id", "mode", "owner_uid", "scope", "goal", "initial_duration_ms", "remaining_ms",
         "boot_session_id", "continuous_checkpoint_ns", "authority_service_build", "authority_binary_sha256",
         "required_planes", "app_policy", "site_policy", "browser_catalog_revision", "required_browsers",
         "browser_unhealthy_used_ms"},
        {"timing"}, "active", "active.shape");
    // A session without timing leaves the key out. A null under it is still a present key and is
    // refused as "timing".
    if (const auto timing = active.find("timing"); timing != active.end()) {
        validateTimingShape(*timing);
    }
    const JSONValue& appPolicy = dictionary(active.at("app_policy"), {"mode", "listed_identities", "forced_blocked_identities"},
                                            {"block_disabling_apps"}, "app_policy", "app_policy.shape");
    // An empty list passes: the shape check sets no minimum length here or for the other arrays.
    for (const auto& element : array(appPolicy.at("listed_identities"), "app_policy.listed_identities")) {
        validateIdentityShape(element);
    }
    for (const auto& element : array(appPolicy.at("forced_blocked_identities"), "app_policy.forced_blocked_identities")) {
        validateIdentityShape(element);
    }
    const JSONValue& sitePolicy = dictionary(active.at("site_policy"), {"mode", "rules"}, {}, "site_policy",
                                             "site_policy.shape");
    for (const auto& rule : array(sitePolicy.at("rules"), "site_policy.rules")) {
        dictionary(rule, {"id", "host", "include_subdomains", "action"}, {}, "site_rule", "site_rule.shape");
    }
    for (const auto& browser : array(active.at("required_browsers"), "required_browsers")) {
        dictionary(browser, {"identifier", "bundle_identifier", "designated_requirement"}, {}, "browser",
                   "browser.shape");
    }
}

void validateReceiptShape(const JSONValue& v) {
    const JSONValue& receipt = dictionary(
        v,
        {"session_id", "completion_sequence", "owner_uid", "mode", "goal", "planned_duration_ms",
         "actual_continuous_focus_ms", "final_session_revision", "reason", "blocked_application_count",
         "completion_wall_time_ms"},
        {"timing"}, "completion_receipt", "completion_receipt.shape");
    if (const auto timing = receipt.find("timing"); timing != receipt.end()) {
        validateTimingShape(*timing);
    }
}

void validateClosedShape(const JSONValue& v) {
    const JSONValue& record =
        dictionary(v,
                   {"schema", "store_generation", "controller_uid", "phase", "session_revision", "active",
                    "idempotency", "completion_sequence", "completion_receipt"},
                   {"pending_engine_cleanup"}, "record", "record.shape");
    // As with timing, absence is the only way to say that no cleanup is pending; null is refused.
    if (const auto cleanup = record.find("pending_engine_cleanup"); cleanup != record.end()) {
        dictionary(*cleanup, {"owner_uid", "boot_session_id"}, {}, "pending_engine_cleanup",
                   "pending_engine_cleanup.shape");
    }
    const JSONValue& idempotency = dictionary(record.at("idempotency"), {"recent_results"}, {}, "idempotency",
                                              "idempotency.shape");
    for (const auto& result : array(idempotency.at("recent_results"), "idempotency.recent_results")) {
        dictionary(result,
                   {"request_id", "operation", "canonical_request_sha256", "session_id", "resulting_session_revision",
                    "result"},
                   {}, "idempotency.result", "idempotency.result.shape");
    }
    // Unlike the optional keys, "active" and "completion_receipt" must always be present and use
    // null to say there is none, so null is tested before the shape check, which would refuse it.
    if (const JSONValue& active = record.at("active"); !active.is_null()) {
        validateActiveShape(active);
    }
    if (const JSONValue& receipt = record.at("completion_receipt"); !receipt.is_null()) {
        validateReceiptShape(receipt);
    }
}

// Encodes a record that already passed the rules; throws ValidationFailure.
std::string encodeValidated(const PolicyRecord& record) {
    auto text = platform::json::writeCanonical(toJSON(record), platform::json::KeyOrder::bytewise);
    if (!text) {
        // Unreachable for a record that passed the rules: every free text is checked to be UTF-8.
        invalid("noncanonical_json");
    }
    // The length is known only after writing. Decoding applies the same limit, so a record that is
    // returned from here is never too long to be read back.
    if (text->size() > static_cast<std::size_t>(PolicyContract::maximumRecordBytes)) {
        invalid("record_size");
    }
    return std::move(*text);
}

} // namespace

std::string describe(const PolicyRecordDecodeError& error) {
    if (const auto* v = std::get_if<PolicyValidationError>(&error)) {
        return v->description();
    }
    // Relies on the error being one of these two types; with a third alternative in the variant,
    // std::get would throw.
    return std::get<PolicyJSONError>(error).description();
}

namespace PolicyValidation {

std::expected<std::string, PolicyValidationError> canonicalData(const PolicyRecord& record) {
    try {
        // The rules must run first, since encodeValidated expects a record that has passed them. A
        // rule failure and an oversized encoding leave by the same catch, told apart by the path.
        detail::checkRecord(record);
        return encodeValidated(record);
    } catch (const detail::ValidationFailure& failure) {
        return std::unexpected(PolicyValidationError::invalid(failure.path));
    }
}

std::expected<PolicyRecord, PolicyRecordDecodeError> decodeCanonicalRecord(std::string_view bytes) {
    // Size first, so at most 1 MiB is ever parsed.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(PolicyContract::maximumRecordBytes)) {
        return std::unexpected(PolicyValidationError::invalid("record_size"));
    }
    auto parsed = platform::json::parseContainer(bytes);
    if (!parsed) {
        // The coding path is empty because no value exists yet to point at, only text that failed
        // to parse.
        return std::unexpected(PolicyJSONError{PolicyJSONError::Kind::syntax, "", std::move(parsed.error().message)});
    }
    try {
        // ObjectReader looks keys up by name and does not notice extra ones, so unlisted keys are
        // refused here, while the raw object is at hand and the error can name it.
        validateClosedShape(*parsed);
    } catch (const detail::ValidationFailure& failure) {
        return std::unexpected(PolicyValidationError::invalid(failure.path));
    }
    // Failures of this stage are returned as PolicyJSONError with a coding path, unlike the shape
    // and rule failures around it, which become PolicyValidationError.
    auto record = fromJSON<PolicyRecord>(*parsed);
    if (!record) {
        return std::unexpected(std::move(record.error()));
    }
    try {
        // Runs before the comparison so that a broken rule is reported under its own path, and
        // because the re-encoding needs a record that has passed.
        detail::checkRecord(*record);
        // The re-encoding is what rejects everything the parser and decoder tolerate: whitespace, key
        // order, escapes the writer does not use, duplicate keys, 1.0 for 1, a byte-order mark...
        if (encodeValidated(*record) != bytes) {
            invalid("noncanonical_json");
        }
    } catch (const detail::ValidationFailure& failure) {
        return std::unexpected(PolicyValidationError::invalid(failure.path));
    }
    return std::move(*record);
}

} // namespace PolicyValidation
} // namespace quenlith::policy
