/*
 * Carries three request messages through a keyed archive: a session mutation, the same with a
 * process identity added, and a completion acknowledgement. Each encode writes fields under fixed
 * string keys, and the matching decode reads those keys back and returns none if a required part
 * is missing. The identity message reuses the base message's encode and decode on the same coder,
 * so both sets of keys lie side by side. The field contents are not judged here.
 */
#include "policy_shared/protocol/policy_mutation_messages.hpp"

#include "policy_shared/protocol/policy_xpc_coding.hpp"

namespace quenlith::policy {

using platform::xpc::KeyedArchiver;
using platform::xpc::KeyedUnarchiver;

PolicyMutationRequestV1::PolicyMutationRequestV1(std::string requestID, std::string canonicalRequestSHA256,
                                                 std::string expectedSessionID, std::int64_t expectedSessionRevision)
    : requestID_(std::move(requestID)),
      canonicalRequestSHA256_(std::move(canonicalRequestSHA256)),
      expectedSessionID_(std::move(expectedSessionID)),
      expectedSessionRevision_(expectedSessionRevision) {}

// The values are passed by position and the first three are all strings, so a swapped pair would
// still compile.
PolicyMutationRequest PolicyMutationRequestV1::domainValue() const {
    return PolicyMutationRequest{requestID_, canonicalRequestSHA256_, expectedSessionID_, expectedSessionRevision_};
}

// These names are the wire format shared with decode; a key changed on one side only makes the
// other side miss the field.
void PolicyMutationRequestV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("request_id", requestID_);
    coder.encodeString("canonical_request_sha256", canonicalRequestSHA256_);
    coder.encodeString("expected_session_id", expectedSessionID_);
    coder.encodeInt64("expected_session_revision", expectedSessionRevision_);
}

std::optional<PolicyMutationRequestV1> PolicyMutationRequestV1::decode(const KeyedUnarchiver& coder) {
    auto texts = PolicyXPCCoding::requiredStrings(
        coder, {"request_id", "canonical_request_sha256", "expected_session_id"});
    if (!texts) {
        return std::nullopt;
    }
    // The names bind by position to the key list above, so both must keep the same order. They are
    // references into texts, which lets the strings be moved out without copying.
    auto& [requestID, digest, expectedSessionID] = *texts;
    return PolicyMutationRequestV1(std::move(requestID), std::move(digest), std::move(expectedSessionID),
                                   coder.decodeInt64ForKey("expected_session_revision"));
}

PolicyIdentityMutationRequestV1::PolicyIdentityMutationRequestV1(std::string requestID,
                                                                 std::string canonicalRequestSHA256,
                                                                 std::string expectedSessionID,
                                                                 std::int64_t expectedSessionRevision,
                                                                 PolicyProcessIdentityV1 identity)
    : PolicyMutationRequestV1(std::move(requestID), std::move(canonicalRequestSHA256), std::move(expectedSessionID),
                              expectedSessionRevision),
      identity_(std::move(identity)) {}

// Lets decode pass on a base that has already been read, without taking it apart into its four
// fields.
PolicyIdentityMutationRequestV1::PolicyIdentityMutationRequestV1(PolicyMutationRequestV1 base,
                                                                 PolicyProcessIdentityV1 identity)
    : PolicyMutationRequestV1(std::move(base)), identity_(std::move(identity)) {}

// encode is not virtual: called through a PolicyMutationRequestV1 reference, the base version runs
// and the identity is left out. The qualified call below is needed, since a plain encode(coder)
// would call this function again without end.
void PolicyIdentityMutationRequestV1::encode(KeyedArchiver& coder) const {
    PolicyMutationRequestV1::encode(coder);
    coder.encodeObject("identity", identity_);
}

std::optional<PolicyIdentityMutationRequestV1> PolicyIdentityMutationRequestV1::decode(const KeyedUnarchiver& coder) {
    // A message without a readable identity is refused as a whole and never reduced to a plain
    // mutation request.
    auto identity = coder.decodeObjectOfClass<PolicyProcessIdentityV1>("identity");
    if (!identity) {
        return std::nullopt;
    }
    // Reads the base's keys from the same coder. The qualification matters here too, because an
    // unqualified decode would name this very function.
    auto base = PolicyMutationRequestV1::decode(coder);
    if (!base) {
        return std::nullopt;
    }
    return PolicyIdentityMutationRequestV1(std::move(*base), std::move(*identity));
}

PolicyCompletionAckRequestV1::PolicyCompletionAckRequestV1(std::string requestID, std::string canonicalRequestSHA256,
                                                           std::string sessionID, std::int64_t completionSequence)
    : requestID_(std::move(requestID)),
      canonicalRequestSHA256_(std::move(canonicalRequestSHA256)),
      sessionID_(std::move(sessionID)),
      completionSequence_(completionSequence) {}

// The session is stored under "session_id", not the "expected_session_id" of the mutation
// requests, so the two messages cannot share their decoding.
void PolicyCompletionAckRequestV1::encode(KeyedArchiver& coder) const {
    coder.encodeString("request_id", requestID_);
    coder.encodeString("canonical_request_sha256", canonicalRequestSHA256_);
    coder.encodeString("session_id", sessionID_);
    coder.encodeInt64("completion_sequence", completionSequence_);
}

std::optional<PolicyCompletionAckRequestV1> PolicyCompletionAckRequestV1::decode(const KeyedUnarchiver& coder) {
    auto texts = PolicyXPCCoding::requiredStrings(coder, {"request_id", "canonical_request_sha256", "session_id"});
    if (!texts) {
        return std::nullopt;
    }
    // Position again ties each name to its key in the list, and the strings are moved out of
    // texts.
    auto& [requestID, digest, sessionID] = *texts;
    return PolicyCompletionAckRequestV1(std::move(requestID), std::move(digest), std::move(sessionID),
                                        coder.decodeInt64ForKey("completion_sequence"));
}

} // namespace quenlith::policy
