#include "platform/xpc/code_signing_peer.hpp"

#include <memory>

#include "platform/codesign/code_signing.hpp"

namespace quenlith::platform::xpc {

PeerVerifier codeSigningPeerVerifier(layout::Layout layout, std::optional<std::filesystem::path> installedExecutable,
                                     std::shared_ptr<codesign::FileDigestCache> digests) {
    auto signing = std::make_shared<codesign::CodeSigning>(
        std::move(layout), digests ? std::move(digests) : codesign::FileDigestCache::processWide());
    return [signing, installedExecutable](const PeerIdentity& peer, std::string_view requirement) -> VerifiedCode {
        const auto running = signing->checkRunningCode(peer.pid, requirement, codesign::Validation::strict);
        if (running) {
            if (running->startIdentity != peer.startIdentity) {
                return std::unexpected("the process checked is not the connection's");
            }
            return running->code.path;
        }
        if (running.error().code == codesign::CodeSigningErrorCode::accessDenied && peer.uid == 0 &&
            installedExecutable) {
            const auto installed =
                signing->checkStaticCode(*installedExecutable, requirement, codesign::Validation::strict);
            if (!installed) {
                return std::unexpected(installed.error().message);
            }
            return installed->path;
        }
        return std::unexpected(running.error().message);
    };
}

PeerCodeCheck vouchedCheck(PeerVoucher voucher, std::string signingIdentifier) {
    return [voucher = std::move(voucher), signingIdentifier = std::move(signingIdentifier)](
               const PeerIdentity& peer) -> VerifiedCode {
        if (!voucher) {
            return std::unexpected("nothing may ask Guardian to verify it");
        }
        auto vouched = voucher(peer, signingIdentifier);
        if (!vouched) {
            return std::unexpected("Guardian did not vouch for it: " + vouched.error());
        }
        if (vouched->signingIdentifier != signingIdentifier) {
            return std::unexpected("Guardian vouched for another program: " + vouched->signingIdentifier);
        }
        return vouched->code;
    };
}

} // namespace quenlith::platform::xpc
