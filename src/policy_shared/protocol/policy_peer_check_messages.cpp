/*
 * Carries two questions about a program's code, and one answer type for both, between processes as
 * keyed archives. A constructor fills a message, encode writes its fields under fixed keys, and
 * decode reads the same keys at the other end and returns a whole message or nothing. The keys and
 * their value kinds are the contract between both ends, so encode and decode must change together.
 */
#include "policy_shared/protocol/policy_peer_check_messages.hpp"

#include "policy_shared/protocol/policy_xpc_coding.hpp"

namespace quenlith::policy {

using platform::xpc::KeyedArchiver;
using platform::xpc::KeyedUnarchiver;

PolicyPeerCheckRequestV1::PolicyPeerCheckRequestV1(std::string requestID, std::int32_t pid, std::int64_t startIdentity,
                                                   std::string signingIdentifier)
    : requestID_(std::move(requestID)),
      pid_(pid),
      startIdentity_(startIdentity),
      signingIdentifier_(std::move(signingIdentifier)) {}

void PolicyPeerCheckRequestV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("request_id", requestID_);
    coder.encodeInt32("pid", pid_);
    coder.encodeInt64("start_identity", startIdentity_);
    coder.encodeString("signing_identifier", signingIdentifier_);
}

std::optional<PolicyPeerCheckRequestV1> PolicyPeerCheckRequestV1::decode(const KeyedUnarchiver& coder) {
    // The order fixes the indexes used below: [0] is the request id and [1] the signing
    // identifier. Both are strings, so a swap would still compile and put each text into the
    // other's field.
    static constexpr std::string_view keys[] = {"request_id", "signing_identifier"};
    auto texts = PolicyXPCCoding::requiredStrings(coder, keys);
    if (!texts) {
        return std::nullopt;
    }
    // The two numbers come as plain values, not optionals, so no branch here refuses a message
    // over them; whoever uses them must judge them.
    return PolicyPeerCheckRequestV1(std::move((*texts)[0]), coder.decodeInt32ForKey("pid"),
                                    coder.decodeInt64ForKey("start_identity"), std::move((*texts)[1]));
}

PolicyInstalledCodeRequestV1::PolicyInstalledCodeRequestV1(std::string requestID, std::string signingIdentifier,
                                                           std::string requirement)
    : requestID_(std::move(requestID)),
      signingIdentifier_(std::move(signingIdentifier)),
      requirement_(std::move(requirement)) {}

void PolicyInstalledCodeRequestV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("request_id", requestID_);
    coder.encodeString("signing_identifier", signingIdentifier_);
    coder.encodeString("requirement", requirement_);
}

std::optional<PolicyInstalledCodeRequestV1> PolicyInstalledCodeRequestV1::decode(const KeyedUnarchiver& coder) {
    // Same order as the constructor's parameters, so indexes 0, 1 and 2 pass straight through.
    static constexpr std::string_view keys[] = {"request_id", "signing_identifier", "requirement"};
    auto texts = PolicyXPCCoding::requiredStrings(coder, keys);
    if (!texts) {
        return std::nullopt;
    }
    return PolicyInstalledCodeRequestV1(std::move((*texts)[0]), std::move((*texts)[1]), std::move((*texts)[2]));
}

// The code is kept as its text, not as the enumeration. vouched_ keeps its default false, so ok
// with the refusal "traced" means answered, but not passed.
PolicyPeerCheckResultV1::PolicyPeerCheckResultV1(PolicyResultCode result, std::optional<std::string> refusal)
    : result_(toString(result)), refusal_(std::move(refusal)) {}

// Sets vouched_ and fixes the result to ok; refusal_ stays empty, so a positive answer carries no
// reason against itself.
PolicyPeerCheckResultV1::PolicyPeerCheckResultV1(std::string signingIdentifier, std::string cdHash,
                                                 std::string executable, std::string codePath)
    : result_(toString(PolicyResultCode::ok)),
      vouched_(true),
      signingIdentifier_(std::move(signingIdentifier)),
      cdHash_(std::move(cdHash)),
      executable_(std::move(executable)),
      codePath_(std::move(codePath)) {}

void PolicyPeerCheckResultV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("result", result_);
    coder.encodeBool("vouched", vouched_);
    coder.encodeOptionalString("refusal", refusal_);
    coder.encodeOptionalString("signing_identifier", signingIdentifier_);
    coder.encodeOptionalString("cd_hash", cdHash_);
    coder.encodeOptionalString("executable", executable_);
    coder.encodeOptionalString("code_path", codePath_);
}

std::optional<PolicyPeerCheckResultV1> PolicyPeerCheckResultV1::decode(const KeyedUnarchiver& coder) {
    // Only the result text is required: a refusal lacks the code details and a positive answer
    // lacks a refusal, so demanding either would drop valid answers.
    auto result = PolicyXPCCoding::string(coder, "result");
    if (!result) {
        return std::nullopt;
    }
    // The private default constructor is needed because the public ones take no result text, only
    // a PolicyResultCode or an implied ok.
    PolicyPeerCheckResultV1 message;
    message.result_ = std::move(*result);
    message.vouched_ = coder.decodeBoolForKey("vouched");
    message.refusal_ = PolicyXPCCoding::string(coder, "refusal");
    message.signingIdentifier_ = PolicyXPCCoding::string(coder, "signing_identifier");
    message.cdHash_ = PolicyXPCCoding::string(coder, "cd_hash");
    message.executable_ = PolicyXPCCoding::string(coder, "executable");
    message.codePath_ = PolicyXPCCoding::string(coder, "code_path");
    return message;
}

} // namespace quenlith::policy
