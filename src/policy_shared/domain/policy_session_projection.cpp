/*
 * Builds, encodes and strictly decodes the session projection. decodeProjection only turns JSON
 * into a value, while decodeCanonical starts from raw bytes and applies its checks in order: size,
 * parsing, field rules, exact re-encoding, and finally the rules of the embedded record. A failure
 * at any step gives no value and no reason.
 */
#include "policy_shared/domain/policy_session_projection.hpp"

#include "platform/json/canonical_writer.hpp"
#include "platform/json/parse.hpp"
#include "policy_shared/domain/json_decoders.hpp"
#include "policy_shared/domain/policy_validation.hpp"

namespace quenlith::policy {

PolicySessionProjection::PolicySessionProjection(PolicyRecord record, std::uint64_t remainingMS,
                                                 std::uint64_t observedContinuousNS, std::string bootSessionID,
                                                 PolicyServiceHealth health)
    : record_(std::move(record)),
      remainingMS_(remainingMS),
      observedContinuousNS_(observedContinuousNS),
      bootSessionID_(std::move(bootSessionID)),
      health_(health) {}

JSONValue toJSON(const PolicySessionProjection& projection) {
    JSONValue out = JSONValue::object();
    out["bootSessionID"] = projection.bootSessionID();
    out["health"] = toJSON(projection.health());
    out["observedContinuousNS"] = projection.observedContinuousNS();
    out["record"] = toJSON(projection.record());
    out["remainingMS"] = projection.remainingMS();
    out["schema"] = projection.schema();
    return out;
}

std::expected<PolicySessionProjection, PolicyJSONError> decodeProjection(const JSONValue& value) {
    return detail::catchDecoding<PolicySessionProjection>([&] {
        const detail::ObjectReader object(value, "");
        // Calls the throwing decoder rather than fromJSON, so a failure inside the record reaches
        // this one catchDecoding with its path under "record".
        PolicyRecord record = detail::decodeRecord(object.required("record"), "record");
        const auto remainingMS = object.integer<std::uint64_t>("remainingMS");
        const auto observedContinuousNS = object.integer<std::uint64_t>("observedContinuousNS");
        PolicySessionProjection projection(std::move(record), remainingMS, observedContinuousNS,
                                           object.string("bootSessionID"),
                                           object.enumeration<PolicyServiceHealth>("health"));
        // The constructor leaves the schema at 1, so the value read has to be stored afterwards
        // through friend access. Without this line a file with schema 2 would pass the schema
        // check in decodeCanonical.
        projection.schema_ = object.integer<std::int64_t>("schema");
        return projection;
    });
}

std::optional<PolicySessionProjection> PolicySessionProjection::decodeCanonical(std::string_view bytes,
                                                                                std::uint32_t ownerUID) {
    // Bounds the input before any parsing. The limit of 1052672 is 1048576 for the record plus
    // 4096 for the fields around it.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(maximumFileBytes)) {
        return std::nullopt;
    }
    auto parsed = platform::json::parseContainer(bytes);
    if (!parsed) {
        return std::nullopt;
    }
    auto projection = decodeProjection(*parsed);
    // The first test must stay first, since the others dereference the projection. A remaining
    // time equal to the maximum is accepted.
    if (!projection || projection->schema() != 1 || projection->record().controllerUID != ownerUID ||
        projection->remainingMS() > PolicyContract::maximumDurationMS ||
        !PolicyValidation::isCanonicalUUID(projection->bootSessionID())) {
        return std::nullopt;
    }
    // Lenient decoding is made strict here. For example, a record without the "active" key decodes
    // as having no session, but is written back with "active": null, so the bytes differ and the
    // input is refused.
    const auto reencoded = platform::json::writeCanonical(toJSON(*projection));
    if (!reencoded || *reencoded != bytes) {
        return std::nullopt;
    }
    // The embedded record must hold on its own. Its closed shape and canonical form follow from the
    // exact re-encoding above; canonicalData adds every rule and the record's size limit.
    if (!PolicyValidation::canonicalData(projection->record())) {
        return std::nullopt;
    }
    // The move hands the record over to the returned optional; returning *projection alone would
    // copy it.
    return std::move(*projection);
}

} // namespace quenlith::policy
