/*
 * Turns the two hello messages of a connection into keyed archive entries and back. Each encode
 * writes the fields under fixed keys, and the matching decode reads the same keys with the same
 * kind of call, so a key or number width changed on one side must be changed on the other.
 * Decoding refuses a message when a required text or list cannot be read, and otherwise keeps what
 * the peer sent. Version ranges and enumeration texts are not judged here, so code that uses a
 * decoded hello must do that itself.
 */
#include "policy_shared/protocol/policy_hello_messages.hpp"

#include "policy_shared/protocol/policy_xpc_coding.hpp"

namespace quenlith::policy {

using platform::xpc::KeyedArchiver;
using platform::xpc::KeyedUnarchiver;

// Takes each value as given, which lets decode hold a peer's versions even when they differ from
// this build's contract.
PolicyClientHelloV1::PolicyClientHelloV1(std::int64_t wireSchema, std::int64_t protocolMajor, std::int64_t minimumMinor,
                                         std::int64_t maximumMinor, std::int64_t clientBuild, std::string requestID)
    : wireSchema_(wireSchema),
      protocolMajor_(protocolMajor),
      minimumMinor_(minimumMinor),
      maximumMinor_(maximumMinor),
      clientBuild_(clientBuild),
      requestID_(std::move(requestID)) {}

PolicyClientHelloV1::PolicyClientHelloV1(std::int64_t minimumMinor, std::int64_t clientBuild, std::string requestID)
    : PolicyClientHelloV1(PolicyContract::wireSchema, PolicyContract::protocolMajor, minimumMinor,
                          PolicyContract::protocolMinor, clientBuild, std::move(requestID)) {}

void PolicyClientHelloV1::encode(KeyedArchiver& coder) const {
    coder.encodeInteger("wire_schema", wireSchema_);
    coder.encodeInteger("protocol_major", protocolMajor_);
    coder.encodeInteger("minimum_minor", minimumMinor_);
    coder.encodeInteger("maximum_minor", maximumMinor_);
    // The build goes through the 64-bit call while the versions above use the integer call; decode
    // mirrors that split key by key.
    coder.encodeInt64("client_build", clientBuild_);
    coder.encodeString("request_id", requestID_);
}

std::optional<PolicyClientHelloV1> PolicyClientHelloV1::decode(const KeyedUnarchiver& coder) {
    auto requestID = PolicyXPCCoding::string(coder, "request_id");
    // The request identifier is the one field whose absence refuses the hello; the numbers are
    // passed on as the coder returns them.
    if (!requestID) {
        return std::nullopt;
    }
    return PolicyClientHelloV1(coder.decodeIntegerForKey("wire_schema"), coder.decodeIntegerForKey("protocol_major"),
                               coder.decodeIntegerForKey("minimum_minor"), coder.decodeIntegerForKey("maximum_minor"),
                               coder.decodeInt64ForKey("client_build"), std::move(*requestID));
}

// The result arrives as an enumeration value but is stored as its text, so built and decoded
// hellos hold the same form and can be compared directly.
PolicyServiceHelloV1::PolicyServiceHelloV1(std::int64_t selectedMinor, std::string serviceVersion,
                                           std::int64_t serviceBuild, std::vector<std::int64_t> readablePolicySchemas,
                                           std::vector<std::int64_t> writablePolicySchemas,
                                           std::vector<std::string> capabilities, std::string phase,
                                           std::optional<std::string> mode, std::int64_t sessionRevision,
                                           std::int64_t storeGeneration, std::string health, PolicyResultCode result)
    : selectedMinor_(selectedMinor),
      serviceVersion_(std::move(serviceVersion)),
      serviceBuild_(serviceBuild),
      readablePolicySchemas_(std::move(readablePolicySchemas)),
      writablePolicySchemas_(std::move(writablePolicySchemas)),
      capabilities_(std::move(capabilities)),
      phase_(std::move(phase)),
      mode_(std::move(mode)),
      sessionRevision_(sessionRevision),
      storeGeneration_(storeGeneration),
      health_(std::move(health)),
      result_(toString(result)) {}

void PolicyServiceHelloV1::encode(KeyedArchiver& coder) const {
    coder.encodeInteger("selected_minor", selectedMinor_);
    coder.encodeString("service_version", serviceVersion_);
    coder.encodeInt64("service_build", serviceBuild_);
    coder.encodeNumberArray("readable_schemas", readablePolicySchemas_);
    coder.encodeNumberArray("writable_schemas", writablePolicySchemas_);
    coder.encodeStringArray("capabilities", capabilities_);
    coder.encodeString("phase", phase_);
    // Mode is the one optional field here, and decode accepts a hello without it.
    coder.encodeOptionalString("mode", mode_);
    coder.encodeInt64("session_revision", sessionRevision_);
    coder.encodeInt64("store_generation", storeGeneration_);
    coder.encodeString("health", health_);
    coder.encodeString("result", result_);
}

std::optional<PolicyServiceHelloV1> PolicyServiceHelloV1::decode(const KeyedUnarchiver& coder) {
    // Starts from an empty object because the public constructor wants a PolicyResultCode, whereas
    // the received result is text that may match no known code.
    PolicyServiceHelloV1 hello;
    auto texts = PolicyXPCCoding::requiredStrings(coder, {"service_version", "phase", "health", "result"});
    if (!texts) {
        return std::nullopt;
    }
    // The names bind by position to the key list above, so reordering one without the other would
    // swap fields silently. They are references into texts, which is what the later moves empty.
    auto& [serviceVersion, phase, health, result] = *texts;
    auto readable = PolicyXPCCoding::numbers(coder, "readable_schemas");
    if (!readable) {
        return std::nullopt;
    }
    auto writable = PolicyXPCCoding::numbers(coder, "writable_schemas");
    if (!writable) {
        return std::nullopt;
    }
    auto capabilities = PolicyXPCCoding::strings(coder, "capabilities");
    if (!capabilities) {
        return std::nullopt;
    }
    // Filling starts after the last refusal, so a half-read hello is never returned.
    hello.selectedMinor_ = coder.decodeIntegerForKey("selected_minor");
    hello.serviceVersion_ = std::move(serviceVersion);
    hello.serviceBuild_ = coder.decodeInt64ForKey("service_build");
    hello.readablePolicySchemas_ = std::move(*readable);
    hello.writablePolicySchemas_ = std::move(*writable);
    hello.capabilities_ = std::move(*capabilities);
    hello.phase_ = std::move(phase);
    // A mode that cannot be read becomes no value and does not refuse the hello, unlike the four
    // required texts.
    hello.mode_ = PolicyXPCCoding::string(coder, "mode");
    hello.sessionRevision_ = coder.decodeInt64ForKey("session_revision");
    hello.storeGeneration_ = coder.decodeInt64ForKey("store_generation");
    hello.health_ = std::move(health);
    hello.result_ = std::move(result);
    return hello;
}

} // namespace quenlith::policy
