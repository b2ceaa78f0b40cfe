#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xpc/keyed_archiver.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"

namespace quenlith::policy {

// A program of the user asks Guardian to verify another process of the same user that it may not look
// into (a program of the product, which is not dumpable): the process `pid` with the start identity
// `start_identity`, as the product's program `signing_identifier`.
class PolicyPeerCheckRequestV1 final {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd24PolicyPeerCheckRequestV1";
    static constexpr bool supportsSecureCoding = true;

    PolicyPeerCheckRequestV1(std::string requestID, std::int32_t pid, std::int64_t startIdentity,
                             std::string signingIdentifier);

    const std::string& requestID() const { return requestID_; }
    std::int32_t pid() const { return pid_; }
    std::int64_t startIdentity() const { return startIdentity_; }
    const std::string& signingIdentifier() const { return signingIdentifier_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyPeerCheckRequestV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    friend bool operator==(const PolicyPeerCheckRequestV1&, const PolicyPeerCheckRequestV1&) = default;

private:
    std::string requestID_;
    std::int32_t pid_ = 0;
    std::int64_t startIdentity_ = 0;
    std::string signingIdentifier_;
};

// A program of the user asks Guardian to check the installed code of the product's program
// `signing_identifier` (the application, the runtime agent, the native host or the update helper) at its
// installed place, strictly and against the code requirement `requirement` (its text form): those
// programs are execute-only, so their user cannot read them. Guardian answers with a
// PolicyPeerCheckResultV1: the installed code's identifier, its code-directory hash, its main executable
// and where the code lives, or the refusal ("code" when it does not validate or meet the requirement,
// "unsafe_installation" when its main executable is not root's execute-only file).
class PolicyInstalledCodeRequestV1 final {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd28PolicyInstalledCodeRequestV1";
    static constexpr bool supportsSecureCoding = true;

    PolicyInstalledCodeRequestV1(std::string requestID, std::string signingIdentifier, std::string requirement);

    const std::string& requestID() const { return requestID_; }
    const std::string& signingIdentifier() const { return signingIdentifier_; }
    const std::string& requirement() const { return requirement_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyInstalledCodeRequestV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    friend bool operator==(const PolicyInstalledCodeRequestV1&, const PolicyInstalledCodeRequestV1&) = default;

private:
    std::string requestID_;
    std::string signingIdentifier_;
    std::string requirement_;
};

// Guardian's answer. `result` is "ok" when the question was admitted and answered; then `vouched`
// tells whether the process passed, with the code it runs (`signing_identifier`, `cd_hash` as
// lowercase hexadecimal, the main executable `executable`, and `code_path`, where the code lives), or
// `refusal` names why not (the transport's refusal names: "traced", "foreign_code", "code", ...).
class PolicyPeerCheckResultV1 final {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd23PolicyPeerCheckResultV1";
    static constexpr bool supportsSecureCoding = true;

    // Not answered (or refused, with `refusal`).
    PolicyPeerCheckResultV1(PolicyResultCode result, std::optional<std::string> refusal = std::nullopt);
    // Vouched for.
    PolicyPeerCheckResultV1(std::string signingIdentifier, std::string cdHash, std::string executable,
                            std::string codePath);

    const std::string& result() const { return result_; }
    bool vouched() const { return vouched_; }
    const std::optional<std::string>& refusal() const { return refusal_; }
    const std::optional<std::string>& signingIdentifier() const { return signingIdentifier_; }
    const std::optional<std::string>& cdHash() const { return cdHash_; }
    const std::optional<std::string>& executable() const { return executable_; }
    const std::optional<std::string>& codePath() const { return codePath_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyPeerCheckResultV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    friend bool operator==(const PolicyPeerCheckResultV1&, const PolicyPeerCheckResultV1&) = default;

private:
    PolicyPeerCheckResultV1() = default;

    std::string result_;
    bool vouched_ = false;
    std::optional<std::string> refusal_;
    std::optional<std::string> signingIdentifier_;
    std::optional<std::string> cdHash_;
    std::optional<std::string> executable_;
    std::optional<std::string> codePath_;
};

} // namespace quenlith::policy
