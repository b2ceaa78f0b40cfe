#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xpc/keyed_archiver.hpp"
#include "policy_shared/domain/policy_reducer_values.hpp"
#include "policy_shared/protocol/policy_value_messages.hpp"

namespace quenlith::policy {

// The request of `stopNormalSession` and the base of every request that refers to the running
// session: the request, its digest, and the session and revision the sender expects. A derived
// message writes the base's keys and its own into one flat key set under its own class name.
class PolicyMutationRequestV1 {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd23PolicyMutationRequestV1";
    static constexpr bool supportsSecureCoding = true;

    PolicyMutationRequestV1(std::string requestID, std::string canonicalRequestSHA256, std::string expectedSessionID,
                            std::int64_t expectedSessionRevision);

    const std::string& requestID() const { return requestID_; }
    const std::string& canonicalRequestSHA256() const { return canonicalRequestSHA256_; }
    const std::string& expectedSessionID() const { return expectedSessionID_; }
    std::int64_t expectedSessionRevision() const { return expectedSessionRevision_; }

    // The reducer's mutation guard with the four fields unchanged (a derived request's own fields
    // are not part of it).
    PolicyMutationRequest domainValue() const;

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyMutationRequestV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    friend bool operator==(const PolicyMutationRequestV1&, const PolicyMutationRequestV1&) = default;

private:
    std::string requestID_;
    std::string canonicalRequestSHA256_;
    std::string expectedSessionID_;
    std::int64_t expectedSessionRevision_;
};

// A mutation request that adds one application identity to the running session's allowed or
// forced-blocked list. It always carries an identity.
class PolicyIdentityMutationRequestV1 final : public PolicyMutationRequestV1 {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd31PolicyIdentityMutationRequestV1";
    static constexpr bool supportsSecureCoding = true;

    PolicyIdentityMutationRequestV1(std::string requestID, std::string canonicalRequestSHA256,
                                    std::string expectedSessionID, std::int64_t expectedSessionRevision,
                                    PolicyProcessIdentityV1 identity);

    const PolicyProcessIdentityV1& identity() const { return identity_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyIdentityMutationRequestV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    friend bool operator==(const PolicyIdentityMutationRequestV1&, const PolicyIdentityMutationRequestV1&) = default;

private:
    PolicyIdentityMutationRequestV1(PolicyMutationRequestV1 base, PolicyProcessIdentityV1 identity);

    PolicyProcessIdentityV1 identity_;
};

// Acknowledges the completion receipt that the sender has stored.
class PolicyCompletionAckRequestV1 final {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd28PolicyCompletionAckRequestV1";
    static constexpr bool supportsSecureCoding = true;

    PolicyCompletionAckRequestV1(std::string requestID, std::string canonicalRequestSHA256, std::string sessionID,
                                 std::int64_t completionSequence);

    const std::string& requestID() const { return requestID_; }
    const std::string& canonicalRequestSHA256() const { return canonicalRequestSHA256_; }
    const std::string& sessionID() const { return sessionID_; }
    std::int64_t completionSequence() const { return completionSequence_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyCompletionAckRequestV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    friend bool operator==(const PolicyCompletionAckRequestV1&, const PolicyCompletionAckRequestV1&) = default;

private:
    std::string requestID_;
    std::string canonicalRequestSHA256_;
    std::string sessionID_;
    std::int64_t completionSequence_;
};

} // namespace quenlith::policy
