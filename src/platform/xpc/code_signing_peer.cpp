#include "platform/xpc/code_signing_peer.hpp"

#include <memory>

#include "platform/codesign/code_signing.hpp"

namespace quenlith::platform::xpc {

PeerVerifier codeSigningPeerVerifier(layout::Layout layout, std::optional<std::filesystem::path> installedExecutable) {
    auto signing = std::make_shared<codesign::CodeSigning>(std::move(layout));
    return [signing, installedExecutable](const PeerIdentity& peer, std::string_view requirement) {
        const auto running = signing->checkRunningCode(peer.pid, requirement, codesign::Validation::strict);
        if (running) {
            return running->startIdentity == peer.startIdentity;
        }
        if (running.error().code == codesign::CodeSigningErrorCode::accessDenied && peer.uid == 0 &&
            installedExecutable) {
            return signing->checkStaticCode(*installedExecutable, requirement, codesign::Validation::strict)
                .has_value();
        }
        return false;
    };
}

} // namespace quenlith::platform::xpc
