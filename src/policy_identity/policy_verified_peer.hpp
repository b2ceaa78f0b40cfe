#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "policy_identity/policy_peer_role.hpp"

namespace quenlith::policyd {

// The verified identity of a daemon peer; it travels with the connection for its whole life.
struct PolicyVerifiedPeer {
    PolicyPeerRole role = PolicyPeerRole::controller;
    std::uint32_t uid = 0;
    std::int32_t pid = 0;
    std::string signingIdentifier;
    std::string teamIdentifier;
    // 64 lowercase hexadecimal characters (PolicyPeerVerifier::normalizedCDHash).
    std::string cdHash;
    // "QuenlithProductManifestSHA256" of the Info.plist bound to the signature; its form is not checked.
    std::optional<std::string> sealedProductManifestSHA256;
    // "QuenlithProductApplicationBuild" of that Info.plist, when it is a number.
    std::optional<std::int64_t> sealedProductApplicationBuild;

    // The uid of the user's own application: a controller without a sealed product manifest digest
    // (a lifecycle build signed as the application is a controller, but never the GUI application).
    std::optional<std::uint32_t> guiControllerUID() const {
        if (role == PolicyPeerRole::controller && !sealedProductManifestSHA256) {
            return uid;
        }
        return std::nullopt;
    }

    friend bool operator==(const PolicyVerifiedPeer&, const PolicyVerifiedPeer&) = default;
};

} // namespace quenlith::policyd
