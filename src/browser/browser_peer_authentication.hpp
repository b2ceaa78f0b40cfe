#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser_peer_identity.hpp"
#include "browser/browser_product_code.hpp"
#include "platform/codesign/code_signing.hpp"
#include "platform/layout/layout.hpp"
#include "platform/xpc/peer.hpp"
#include "platform/xpc/peer_trust.hpp"

namespace quenlith::browser {

// A browser whose signed process may start the native-messaging host, with its vendor's team.
struct BrowserVendor {
    BrowserIdentity identity = BrowserIdentity::chrome;
    std::string_view bundleIdentifier;
    std::string_view teamIdentifier; // empty: a browser without a vendor team (the distribution's Chromium)
};

// A verified peer: who it is and where its code lives (a bundle folder or a single executable), which
// the peer-trust checks allow it to map.
struct BrowserVerifiedAdapter {
    BrowserPeerIdentity identity;
    std::filesystem::path code;
    friend bool operator==(const BrowserVerifiedAdapter&, const BrowserVerifiedAdapter&) = default;
};

// Who is at the other end of the browser socket and, for the native-messaging host, which browser
// started it on behalf of which extension. Every decision rests on the kernel's view of the process
// (SO_PEERCRED, /proc) and on code signatures; nothing the peer says about itself counts. Every check
// fails closed and gives no reason. Stateless apart from a cache of file digests; safe on any thread.
//
// The product's programs are not dumpable, so a process of the same user may not read their running
// code, memory map or environment. For such a peer `voucher` (Guardian) reads the running code and
// checks the process instead (the sealed check of the peer trust), and the checks made here hold its
// answer to the installed file: the same main executable at the installed path, root's, signed on disk
// with the very code directory Guardian saw run. Without a voucher such a peer is refused. The installed
// programs are execute-only, so this user cannot read them either: `installedCode` (Guardian) checks the
// installed file on its behalf; a readable installation (a test's) is read here.
class BrowserPeerAuthentication {
public:
    explicit BrowserPeerAuthentication(platform::layout::Layout layout = platform::layout::Layout::fromEnvironment(),
                                       platform::xpc::PeerVoucher voucher = {},
                                       platform::xpc::InstalledCodeCheck installedCode = {});

    // The Developer ID requirement of `identifier` signed by `team`.
    static std::string requirement(std::string_view identifier, std::string_view team);
    // The browsers that may start the native host, in the order they are tried.
    static std::span<const BrowserVendor> browserVendors();
    // A vendor row's requirement: the Developer ID form with its team, or for a browser without a team
    // "identifier <bundle identifier> and anchor apple generic".
    static std::string vendorRequirement(const BrowserVendor& vendor);

    // The peer of `socket` is the installed runtime agent.
    bool verifyRuntime(int socket) const;
    // The peer of `socket` is the installed Safari extension or the installed native host started by a
    // vendor-signed browser.
    std::optional<BrowserPeerIdentity> verifyAdapter(int socket) const;

    // The same checks through the transport's shared peer trust (platform::xpc::PeerTrust): the peer
    // also runs no injected code (loader variables, tracer, foreign executable mappings), and the
    // answer is the verified trust through which the caller reads every byte of the peer, so that a
    // frame written by any other process (a child the peer forked and handed the socket to) is refused.
    // Bytes the peer wrote before it was verified are kept and checked like the rest: a bridge host
    // writes its first request right after it connects. Sets SO_PASSCRED on `socket`.
    struct TrustedAdapter {
        platform::xpc::PeerTrust trust;
        BrowserPeerIdentity identity;
        std::optional<platform::xpc::VouchedCode> vouched; // what Guardian vouched for, for a peer that is not dumpable
    };
    std::expected<TrustedAdapter, platform::xpc::PeerTrustError> trustAdapter(int socket) const;
    std::expected<platform::xpc::PeerTrust, platform::xpc::PeerTrustError> trustRuntime(int socket) const;
    // The same checks on a peer the caller already identified (its pid held by a pidfd); they also
    // answer where the verified code lives.
    std::optional<std::filesystem::path> verifyRuntimePeer(const platform::xpc::PeerIdentity& peer) const;
    std::optional<BrowserVerifiedAdapter> verifyAdapterPeer(const platform::xpc::PeerIdentity& peer) const;
    // The same for a peer that is not dumpable, through the voucher: the adapter and what was vouched.
    std::optional<std::pair<BrowserVerifiedAdapter, platform::xpc::VouchedCode>> verifySealedAdapterPeer(
        const platform::xpc::PeerIdentity& peer) const;
    // The checks of a verified adapter that is not dumpable made again here, without asking Guardian
    // again (the peer trust holds it to being alive and not dumpable, which an exec would end): the
    // vouched code is still the installed file, and a native host's parent still its browser.
    std::optional<BrowserVerifiedAdapter> recheckSealedAdapterPeer(const platform::xpc::PeerIdentity& peer,
                                                                   const platform::xpc::VouchedCode& vouched) const;

    // The parent of `pid` is a browser signed by its vendor, and both processes are still the ones
    // first read.
    std::optional<BrowserIdentity> verifiedBrowserParent(pid_t pid) const;

    // The native host's command line names the product extension: for a Chromium-family browser
    // exactly [program, origin]; for Firefox exactly [program, absolute manifest path, add-on
    // identifier]. Safari answers false. The origin and add-on identifier are
    // parameters so a test build can admit a test extension.
    static bool acceptsCaller(const std::vector<std::string>& arguments, BrowserIdentity browser,
                              std::string_view chromiumOrigin = BrowserProductCode::chromiumExtensionOrigin,
                              std::string_view firefoxAddon = BrowserProductCode::firefoxAddonIdentifier);

    // What the checks read of a process: it exists, pid > 1, and it runs as this process's user.
    struct ProcessInformation {
        pid_t pid = 0;
        pid_t parentPid = 0;
        uid_t uid = 0;
        std::int64_t startIdentity = 0;
        friend bool operator==(const ProcessInformation&, const ProcessInformation&) = default;
    };
    std::optional<ProcessInformation> process(pid_t pid) const;

    // The process `peer` runs the installed code `identifier` at `canonicalExecutable`: its running code
    // meets the product requirement, is that file, whose every folder from the Layout root down is
    // root's (the mapped "/Applications" may be group-writable by the administrators' group), with one
    // link, and the file on disk is signed with the very code directory that runs. Answers where the
    // code lives.
    std::optional<std::filesystem::path> installedAdapter(const platform::xpc::PeerIdentity& peer,
                                                          std::string_view identifier,
                                                          std::string_view canonicalExecutable) const;
    // The same of a peer that is not dumpable, with `vouched` (Guardian's reading of its running code,
    // for the requirement of `identifier`) in place of the running code read here.
    std::optional<std::filesystem::path> installedSealedAdapter(const platform::xpc::PeerIdentity& peer,
                                                                const platform::xpc::VouchedCode& vouched,
                                                                std::string_view identifier,
                                                                std::string_view canonicalExecutable) const;

    // Every entry from the Layout root down to `path` is owned by root, not a link, a folder (the last
    // a regular file with exactly one link), and writable by group or others only for the mapped
    // "/Applications" with the administrators' group and mode 0775.
    bool rootOwnedPath(const std::filesystem::path& path) const;

    const platform::layout::Layout& layout() const { return layout_; }

private:
    // The running code's facts, read here or vouched for, against the installed file.
    struct RunningFacts {
        std::filesystem::path mainExecutable;
        std::string cdhashHex;
        std::filesystem::path code;
    };
    std::optional<std::filesystem::path> installedCode(const RunningFacts& running, std::string_view identifier,
                                                       std::string_view canonicalExecutable) const;
    // The adapter a native host is, once its code passed: its browser parent.
    std::optional<BrowserVerifiedAdapter> hostStartedByBrowser(const platform::xpc::PeerIdentity& peer,
                                                               std::filesystem::path code) const;

    platform::layout::Layout layout_;
    platform::codesign::CodeSigning signing_;
    platform::xpc::PeerVoucher voucher_;
    platform::xpc::InstalledCodeCheck installedCode_;
};

} // namespace quenlith::browser
