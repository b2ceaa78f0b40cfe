/*
 * Encodes and decodes the request to write the update helper for a removal stage, and its answer.
 * The texts are carried as they are: the stage path is not examined here, so its form is for the
 * receiver to judge.
 */
#include "policy_shared/protocol/policy_removal_helper_stage_messages.hpp"

#include "policy_shared/protocol/policy_xpc_coding.hpp"

namespace quenlith::policy {

using platform::xpc::KeyedArchiver;
using platform::xpc::KeyedUnarchiver;

PolicyRemovalHelperStageRequestV1::PolicyRemovalHelperStageRequestV1(std::string requestID, std::string stage)
    : requestID_(std::move(requestID)), stage_(std::move(stage)) {}

void PolicyRemovalHelperStageRequestV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("request_id", requestID_);
    coder.encodeString("stage", stage_);
}

std::optional<PolicyRemovalHelperStageRequestV1> PolicyRemovalHelperStageRequestV1::decode(
    const KeyedUnarchiver& coder) {
    // Index 0 is the request id and index 1 the stage, matching the constructor; keep both orders
    // alike.
    static constexpr std::string_view keys[] = {"request_id", "stage"};
    auto texts = PolicyXPCCoding::requiredStrings(coder, keys);
    if (!texts) {
        return std::nullopt;
    }
    return PolicyRemovalHelperStageRequestV1(std::move((*texts)[0]), std::move((*texts)[1]));
}

// Without a refusal argument refusal_ is empty, so ok alone says that the helper was written.
PolicyRemovalHelperStageResultV1::PolicyRemovalHelperStageResultV1(PolicyResultCode result,
                                                                   std::optional<std::string> refusal)
    : result_(toString(result)), refusal_(std::move(refusal)) {}

void PolicyRemovalHelperStageResultV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("result", result_);
    coder.encodeOptionalString("refusal", refusal_);
}

std::optional<PolicyRemovalHelperStageResultV1> PolicyRemovalHelperStageResultV1::decode(const KeyedUnarchiver& coder) {
    // The result is the one required text; a missing refusal is meaningful and must not make
    // decode fail.
    auto result = PolicyXPCCoding::string(coder, "result");
    if (!result) {
        return std::nullopt;
    }
    // Starts from the private default constructor, since the public one takes a PolicyResultCode
    // while the archive holds text, which is kept as received.
    PolicyRemovalHelperStageResultV1 message;
    message.result_ = std::move(*result);
    message.refusal_ = PolicyXPCCoding::string(coder, "refusal");
    return message;
}

} // namespace quenlith::policy
