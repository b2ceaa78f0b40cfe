/*
 * Declares the pair of messages that open a connection: the client states the range of minors it
 * accepts, and the service answers with one selected minor and a summary of its state. Both are
 * value types whose fields are set at construction or by decode and are then exposed through const
 * accessors. A sender builds one and calls encode; a receiver calls the static decode, which
 * yields no value when a required part cannot be read.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/keyed_archiver.hpp"
#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/domain/policy_enumerations.hpp"

namespace quenlith::policy {

// The client's opening of a connection: the wire schema and protocol versions it speaks, its build
// and an identifier of this hello.
class PolicyClientHelloV1 final {
public:
    // The archived class name in Swift's mangled form, where each number is the length of the name
    // after it: 20 for com_quenlith_policyd, 19 for PolicyClientHelloV1. Renaming the class here
    // does not alter it.
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd19PolicyClientHelloV1";
    static constexpr bool supportsSecureCoding = true;

    // Neither the order of the minors nor the schema is checked, so a hello whose minimum exceeds
    // its maximum can exist.
    PolicyClientHelloV1(std::int64_t wireSchema, std::int64_t protocolMajor, std::int64_t minimumMinor,
                        std::int64_t maximumMinor, std::int64_t clientBuild, std::string requestID);
    // The contract's wire schema and protocol major, and this build's protocol minor as the highest
    // minor accepted.
    PolicyClientHelloV1(std::int64_t minimumMinor, std::int64_t clientBuild, std::string requestID);

    std::int64_t wireSchema() const { return wireSchema_; }
    std::int64_t protocolMajor() const { return protocolMajor_; }
    std::int64_t minimumMinor() const { return minimumMinor_; }
    std::int64_t maximumMinor() const { return maximumMinor_; }
    std::int64_t clientBuild() const { return clientBuild_; }
    const std::string& requestID() const { return requestID_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyClientHelloV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    // Equality covers the request identifier too, so two hellos with equal versions but different
    // identifiers are unequal.
    friend bool operator==(const PolicyClientHelloV1&, const PolicyClientHelloV1&) = default;

private:
    // The numbers have no initialisers; both public constructors set them, and no default
    // constructor exists to leave them unset.
    std::int64_t wireSchema_;
    std::int64_t protocolMajor_;
    std::int64_t minimumMinor_;
    std::int64_t maximumMinor_;
    std::int64_t clientBuild_;
    std::string requestID_;
};

// The service's answer to a hello: the selected minor, its version, build, readable and writable
// record schemas, capability names and a summary of its state. Enumeration values travel as text
// and are not checked here.
class PolicyServiceHelloV1 final {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd20PolicyServiceHelloV1";
    static constexpr bool supportsSecureCoding = true;

    PolicyServiceHelloV1(std::int64_t selectedMinor, std::string serviceVersion, std::int64_t serviceBuild,
                         std::vector<std::int64_t> readablePolicySchemas,
                         std::vector<std::int64_t> writablePolicySchemas, std::vector<std::string> capabilities,
                         std::string phase, std::optional<std::string> mode, std::int64_t sessionRevision,
                         std::int64_t storeGeneration, std::string health, PolicyResultCode result);

    std::int64_t selectedMinor() const { return selectedMinor_; }
    const std::string& serviceVersion() const { return serviceVersion_; }
    std::int64_t serviceBuild() const { return serviceBuild_; }
    // The list accessors return references into the message, valid only while it lives.
    const std::vector<std::int64_t>& readablePolicySchemas() const { return readablePolicySchemas_; }
    const std::vector<std::int64_t>& writablePolicySchemas() const { return writablePolicySchemas_; }
    const std::vector<std::string>& capabilities() const { return capabilities_; }
    const std::string& phase() const { return phase_; }
    // Empty when the service gave no mode, and also when a received mode could not be read.
    const std::optional<std::string>& mode() const { return mode_; }
    std::int64_t sessionRevision() const { return sessionRevision_; }
    std::int64_t storeGeneration() const { return storeGeneration_; }
    const std::string& health() const { return health_; }
    // Text made from a PolicyResultCode on the sending side, but any text the peer sent after
    // decoding, so convert and check it before branching on it.
    const std::string& result() const { return result_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyServiceHelloV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    friend bool operator==(const PolicyServiceHelloV1&, const PolicyServiceHelloV1&) = default;

private:
    // Private so that only decode can begin with an empty hello; other code has to supply every
    // field.
    PolicyServiceHelloV1() = default;

    std::int64_t selectedMinor_ = 0;
    std::string serviceVersion_;
    std::int64_t serviceBuild_ = 0;
    std::vector<std::int64_t> readablePolicySchemas_;
    std::vector<std::int64_t> writablePolicySchemas_;
    std::vector<std::string> capabilities_;
    std::string phase_;
    std::optional<std::string> mode_;
    std::int64_t sessionRevision_ = 0;
    std::int64_t storeGeneration_ = 0;
    std::string health_;
    std::string result_;
};

} // namespace quenlith::policy
