/*
 * Turns the product maintenance messages into keyed archives and back. Three of them wrap a
 * settings maintenance or operation result message as a nested object and add product fields
 * beside it; the fourth, the continuation, is flat. Each decode first reads what it cannot do
 * without, returns nothing at the first gap, and only then calls the constructor, so a caller does
 * not see a half-filled message.
 */
#include "policy_shared/protocol/policy_product_maintenance_messages.hpp"

#include "policy_shared/protocol/policy_xpc_coding.hpp"

namespace quenlith::policy {

using platform::xpc::KeyedArchiver;
using platform::xpc::KeyedUnarchiver;

PolicyProductMaintenanceRequestV2::PolicyProductMaintenanceRequestV2(PolicySettingsMaintenanceRequestV1 request,
                                                                     std::string manifestSHA256, std::string scope)
    : request_(std::move(request)), manifestSHA256_(std::move(manifestSHA256)), scope_(std::move(scope)) {}

void PolicyProductMaintenanceRequestV2::encode(KeyedArchiver& coder) const {
    // The inner message is archived as an object of its own under one key, so its keys, such as
    // "kind", stay apart from "manifestSHA256" and "scope" here.
    coder.encodeObject("request", request_);
    coder.encodeString("manifestSHA256", manifestSHA256_);
    coder.encodeString("scope", scope_);
}

std::optional<PolicyProductMaintenanceRequestV2> PolicyProductMaintenanceRequestV2::decode(
    const KeyedUnarchiver& coder) {
    // The class is named in the call because "request" holds a different class in the claim. If
    // the inner message cannot be decoded, the outer one is refused too.
    auto request = coder.decodeObjectOfClass<PolicySettingsMaintenanceRequestV1>("request");
    if (!request) {
        return std::nullopt;
    }
    auto texts = PolicyXPCCoding::requiredStrings(coder, {"manifestSHA256", "scope"});
    if (!texts) {
        return std::nullopt;
    }
    // Names the texts in the order of the key list above; the two must be reordered together. The
    // binding is a reference, so the moves below empty texts itself instead of copying.
    auto& [manifestSHA256, scope] = *texts;
    return PolicyProductMaintenanceRequestV2(std::move(*request), std::move(manifestSHA256), std::move(scope));
}

PolicyProductMaintenanceClaimV2::PolicyProductMaintenanceClaimV2(PolicySettingsMaintenanceClaimV1 request,
                                                                 std::string manifestSHA256)
    : request_(std::move(request)), manifestSHA256_(std::move(manifestSHA256)) {}

void PolicyProductMaintenanceClaimV2::encode(KeyedArchiver& coder) const {
    coder.encodeObject("request", request_);
    coder.encodeString("manifestSHA256", manifestSHA256_);
}

std::optional<PolicyProductMaintenanceClaimV2> PolicyProductMaintenanceClaimV2::decode(const KeyedUnarchiver& coder) {
    auto request = coder.decodeObjectOfClass<PolicySettingsMaintenanceClaimV1>("request");
    if (!request) {
        return std::nullopt;
    }
    // One required text needs no key list; an absent digest refuses the claim just as an absent
    // inner request does.
    auto manifestSHA256 = PolicyXPCCoding::string(coder, "manifestSHA256");
    if (!manifestSHA256) {
        return std::nullopt;
    }
    return PolicyProductMaintenanceClaimV2(std::move(*request), std::move(*manifestSHA256));
}

PolicyProductMaintenanceResultV2::PolicyProductMaintenanceResultV2(PolicyOperationResultV1 result,
                                                                   std::optional<std::string> scope)
    : result_(std::move(result)), scope_(std::move(scope)) {}

void PolicyProductMaintenanceResultV2::encode(KeyedArchiver& coder) const {
    coder.encodeObject("result", result_);
    coder.encodeOptionalString("scope", scope_);
}

std::optional<PolicyProductMaintenanceResultV2> PolicyProductMaintenanceResultV2::decode(const KeyedUnarchiver& coder) {
    auto result = coder.decodeObjectOfClass<PolicyOperationResultV1>("result");
    if (!result) {
        return std::nullopt;
    }
    // The scope is passed on as an optional, without a check: a reply with no scope is a valid
    // message, and only a missing operation result refuses it.
    return PolicyProductMaintenanceResultV2(std::move(*result), PolicyXPCCoding::string(coder, "scope"));
}

PolicyLegacyProductContinuationV2::PolicyLegacyProductContinuationV2(std::string transactionID,
                                                                     std::string manifestSHA256,
                                                                     std::uint64_t transactionDirectoryDevice,
                                                                     std::uint64_t transactionDirectoryInode)
    : transactionID_(std::move(transactionID)),
      manifestSHA256_(std::move(manifestSHA256)),
      transactionDirectoryDevice_(transactionDirectoryDevice),
      transactionDirectoryInode_(transactionDirectoryInode) {}

void PolicyLegacyProductContinuationV2::encode(KeyedArchiver& coder) const {
    coder.encodeString("transaction_id", transactionID_);
    coder.encodeString("manifest_sha256", manifestSHA256_);
    // The archive call takes a signed number, so the unsigned value travels as the same 64 bits.
    // For example 9223372036854775813 (2^63 + 5) is written as -9223372036854775803, and the cast
    // in decode turns it back into 2^63 + 5.
    coder.encodeInt64("transaction_directory_device", static_cast<std::int64_t>(transactionDirectoryDevice_));
    coder.encodeInt64("transaction_directory_inode", static_cast<std::int64_t>(transactionDirectoryInode_));
}

std::optional<PolicyLegacyProductContinuationV2> PolicyLegacyProductContinuationV2::decode(
    const KeyedUnarchiver& coder) {
    // These keys are spelled differently from the V2 messages above ("manifest_sha256", not
    // "manifestSHA256"), so key names cannot be shared between them.
    auto texts = PolicyXPCCoding::requiredStrings(coder, {"transaction_id", "manifest_sha256"});
    if (!texts) {
        return std::nullopt;
    }
    auto& [transactionID, manifestSHA256] = *texts;
    // Undoes the signed casts of encode. A negative number from the archive is therefore not an
    // error here but a value of 2^63 or more.
    return PolicyLegacyProductContinuationV2(
        std::move(transactionID), std::move(manifestSHA256),
        static_cast<std::uint64_t>(coder.decodeInt64ForKey("transaction_directory_device")),
        static_cast<std::uint64_t>(coder.decodeInt64ForKey("transaction_directory_inode")));
}

} // namespace quenlith::policy
