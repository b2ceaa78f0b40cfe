#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codesign/code_signing.hpp"
#include "platform/layout/layout.hpp"
#include "platform/xpc/connection.hpp"
#include "policy_identity/policy_product_locations.hpp"
#include "policy_identity/policy_verified_peer.hpp"

namespace quenlith::policyd {

// The installed product's build floor could not be established: one error for every inconsistency.
struct PolicyProductBuildFloorError {
    std::string message;
    friend bool operator==(const PolicyProductBuildFloorError&, const PolicyProductBuildFloorError&) = default;
};

// Identifies every peer of the daemon by its code signature before its connection is accepted, gives
// it its role, and pins the connection to the code that was verified. Also answers the installed
// product's build floor for maintenance. Reads everything afresh on each call; keeps no state.
class PolicyPeerVerifier {
public:
    static constexpr std::string_view teamIdentifier = PolicyProductLocations::teamIdentifier;

    // Whether `pid` of `uid` is the running, code-valid runtime-agent instance of that user (the engine
    // service's instance check; the daemon wires it in).
    using EngineInstanceCheck = std::function<bool(std::int32_t pid, std::uint32_t uid)>;

    PolicyPeerVerifier(platform::layout::Layout layout, EngineInstanceCheck engineInstance,
                       std::shared_ptr<platform::codesign::FileDigestCache> digests = nullptr);

    // Verifies the suspended connection's peer and, on success only, pins the connection: from then on
    // it delivers messages only while the peer still runs the image that was verified. No value when
    // the peer is not trusted; never logs.
    std::optional<PolicyVerifiedPeer> verify(const std::shared_ptr<platform::xpc::Connection>& connection) const;
    // The same, with the reason of a refusal (for the caller's log): the code checks below, then the
    // transport's checks of the peer process (platform::xpc::PeerTrust::verify).
    std::expected<PolicyVerifiedPeer, platform::xpc::PeerTrustError> verifyConnection(
        const std::shared_ptr<platform::xpc::Connection>& connection) const;

    // The verification itself, of one process (its pid, uid and start identity), without pinning.
    std::optional<PolicyVerifiedPeer> verifyPeer(const platform::xpc::PeerIdentity& peer) const;

    // Guardian's check of a process of the user `uid` on that user's behalf, who may not look into it
    // because it is not dumpable: the process `pid` with `startIdentity` runs as `uid` (real and
    // effective), is not dumpable, passes every check of the transport's peer trust
    // (PeerTrust::verifyProcess: namespaces, every thread untraced, loader variables, executable
    // mappings, the same image throughout) and runs the product's program `signingIdentifier`
    // (isUserProgram), strictly valid. The answer is what Guardian vouches for, or why it refused.
    std::expected<platform::xpc::VouchedCode, platform::xpc::PeerTrustError> vouchForUserProcess(
        std::int32_t pid, std::int64_t startIdentity, std::uint32_t uid, std::string_view signingIdentifier) const;

    // The larger CFBundleVersion of the installed application and runtime-agent bundles, 0 when
    // neither is installed. Each installed bundle must be root-owned, a folder writable by nobody
    // else, validly signed by the product's team with its identifier, and carry a positive decimal
    // version.
    std::expected<std::int64_t, PolicyProductBuildFloorError> installedProductBuildFloor() const;

    // A present, positive candidate build not below a non-negative floor.
    static bool permitsProductBuild(std::optional<std::int64_t> candidate, std::int64_t installedFloor);

    // The requirement a peer's code must meet, and the same pinned to one code directory hash (its raw
    // bytes as lowercase hexadecimal).
    static std::string requirement(std::string_view signingIdentifier);
    static std::string pinnedRequirement(std::string_view signingIdentifier, std::string_view rawCDHash);

    // A 32-byte cdhash as it is, any other length replaced by its SHA-256; 64 lowercase hex digits.
    static std::string normalizedCDHash(std::string_view rawCDHash);

    // The role a signing identifier asks for, before the uid and engine conditions.
    static std::optional<PolicyPeerRole> roleOfIdentifier(std::string_view signingIdentifier);

private:
    // The verified peer and where its code lives (its bundle or executable), or why it was refused.
    struct VerifiedCode {
        PolicyVerifiedPeer peer;
        std::filesystem::path location;
    };
    std::expected<VerifiedCode, std::string> verifyCode(const platform::xpc::PeerIdentity& peer) const;

    platform::layout::Layout layout_;
    EngineInstanceCheck engineInstance_;
    platform::codesign::CodeSigning signing_;
};

} // namespace quenlith::policyd
