/*
 * Builds the callables that decide whether a peer's code is accepted: one checks signatures in
 * this process, one asks a voucher, and one puts a memory in front of a voucher. Each callable
 * holds what it needs by value or shared pointer, so it can outlive the function that made it. A
 * refusal comes back as error text. When the remembering voucher is passed to the vouched check,
 * remembered answers go through the same identifier comparison as fresh ones.
 */
#include "platform/xpc/code_signing_peer.hpp"

#include <map>
#include <memory>
#include <tuple>

#include "platform/codesign/code_signing.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::xpc {

PeerVerifier codeSigningPeerVerifier(layout::Layout layout, std::optional<std::filesystem::path> installedExecutable,
                                     std::shared_ptr<codesign::FileDigestCache> digests) {
    auto signing = std::make_shared<codesign::CodeSigning>(
        std::move(layout), digests ? std::move(digests) : codesign::FileDigestCache::processWide());
    return [signing, installedExecutable](const PeerIdentity& peer, std::string_view requirement) -> VerifiedCode {
        const auto running = signing->checkRunningCode(peer.pid, requirement, codesign::Validation::strict);
        if (running) {
            // The check looks the process up by pid, and a pid can be reused after the connection
            // was made; only the start identity ties the result to this peer.
            if (running->startIdentity != peer.startIdentity) {
                return std::unexpected("the process checked is not the connection's");
            }
            return running->code.path;
        }
        // Only a denied read leads to the check on disk. A root process whose image was read but
        // fails the requirement is still refused.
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

PeerVoucher rememberingVoucher(PeerVoucher voucher, std::size_t capacity) {
    struct Answers {
        locks::CheckedMutex lock;
        std::map<std::tuple<pid_t, std::int64_t, std::string>, VouchedCode> vouched GUARDED_BY(lock);
    };
    // Shared, so copies of the returned callable use one memory and one lock.
    auto answers = std::make_shared<Answers>();
    return [voucher = std::move(voucher), answers, capacity](const PeerIdentity& peer, std::string_view signingIdentifier)
               -> std::expected<VouchedCode, std::string> {
        if (!voucher) {
            return std::unexpected("nothing may ask Guardian to verify it");
        }
        auto key = std::make_tuple(peer.pid, peer.startIdentity, std::string(signingIdentifier));
        {
            // The lock is dropped before the voucher is asked, so a slow answer holds up no other
            // peer. Two threads may then ask about the same process at once; emplace keeps the
            // first answer stored.
            locks::LockGuard guard(answers->lock);
            if (const auto found = answers->vouched.find(key); found != answers->vouched.end()) {
                return found->second;
            }
        }
        auto vouched = voucher(peer, signingIdentifier);
        if (vouched) {
            locks::LockGuard guard(answers->lock);
            // The whole map is emptied, not just its oldest entry: with a capacity of 64, the 65th
            // answer clears the 64 kept and is stored alone.
            if (answers->vouched.size() >= capacity) {
                answers->vouched.clear(); // the processes asked about long ago are likely gone
            }
            answers->vouched.emplace(std::move(key), *vouched);
        }
        return vouched;
    };
}

} // namespace quenlith::platform::xpc
