/*
 * Decides whether the process at the other end of a socket is an installed product program.
 * trustedPeer takes the peer from the kernel and gets two checks: one reads the running code here,
 * the other relies on the voucher's reading. Both end in installedCode, which ties the hash of the
 * running code to the file on disk, and a native host must also pass verifiedBrowserParent.
 * Process ids can be reused, so comparisons also use the start identity, and the parent link is
 * read twice.
 */
#include "browser/browser_peer_authentication.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "platform/codesign/requirement.hpp"
#include "platform/proc/process_stat.hpp"
#include "platform/proc/start_identity.hpp"

namespace quenlith::browser {
namespace cs = platform::codesign;
namespace xpc = platform::xpc;
namespace {

// verifiedBrowserParent walks these rows in order and the first requirement that matches decides.
// There is no Safari row, because its extension is accepted without a look at the parent process.
constexpr std::array kVendors{
    BrowserVendor{BrowserIdentity::arc, "company.thebrowser.Browser", "S6N382Y83G"},
    BrowserVendor{BrowserIdentity::brave, "com.brave.Browser", "KL8N8XSYF4"},
    BrowserVendor{BrowserIdentity::chrome, "com.google.Chrome", "EQHXZ8M8AV"},
    // The distribution's Chromium has no vendor team; without it an enforced Chromium could never be
    // ready.
    BrowserVendor{BrowserIdentity::chromium, "org.chromium.Chromium", ""},
    BrowserVendor{BrowserIdentity::edge, "com.microsoft.edgemac", "UBF8T346G9"},
    BrowserVendor{BrowserIdentity::firefox, "org.mozilla.firefox", "43AQ936H96"},
    BrowserVendor{BrowserIdentity::opera, "com.operasoftware.Opera", "A2P9LX4JPN"},
    BrowserVendor{BrowserIdentity::vivaldi, "com.vivaldi.Vivaldi", "4XF3XNRN6Y"},
};

// The administrators' group, which may share the applications folder.
std::optional<gid_t> administratorsGroup() {
    // If the group entry does not fit this buffer, getgrnam_r returns an error and the answer is
    // empty. rootOwnedPath then accepts no group-writable folder at all, so the failure makes the
    // check stricter.
    std::vector<char> buffer(16384);
    group entry{};
    group* result = nullptr;
    if (::getgrnam_r("sudo", &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
        return std::nullopt;
    }
    return result->gr_gid;
}

} // namespace

// layout_ is declared before signing_ in the class, so it is copied before the argument is moved
// away. Swapping the two members would leave layout_ copying a moved-from value.
BrowserPeerAuthentication::BrowserPeerAuthentication(platform::layout::Layout layout, xpc::PeerVoucher voucher,
                                                     xpc::InstalledCodeCheck installedCode)
    : layout_(layout),
      signing_(std::move(layout), std::make_shared<cs::FileDigestCache>()),
      voucher_(std::move(voucher)),
      installedCode_(std::move(installedCode)) {}

// Both texts are placed between quotes without escaping, so they must be plain identifiers that
// contain no quote. With team "KL8N8XSYF4" the result ends in: certificate leaf[subject.OU] =
// "KL8N8XSYF4".
std::string BrowserPeerAuthentication::requirement(std::string_view identifier, std::string_view team) {
    std::string text = "anchor apple generic and identifier \"";
    text += identifier;
    text += "\" and certificate 1[field.1.2.840.113635.100.6.2.6] and certificate leaf[field.1.2.840.113635.100.6.1.13]"
            " and certificate leaf[subject.OU] = \"";
    text += team;
    text += "\"";
    return text;
}

std::span<const BrowserVendor> BrowserPeerAuthentication::browserVendors() { return kVendors; }

std::string BrowserPeerAuthentication::vendorRequirement(const BrowserVendor& vendor) {
    if (vendor.teamIdentifier.empty()) {
        return "identifier " + std::string(vendor.bundleIdentifier) + " and anchor apple generic";
    }
    return requirement(vendor.bundleIdentifier, vendor.teamIdentifier);
}

std::optional<BrowserPeerAuthentication::ProcessInformation> BrowserPeerAuthentication::process(pid_t pid) const {
    // Besides nonsense values this drops a parent id of 1, which is what a process gets when it is
    // orphaned and init adopts it.
    if (pid <= 1) {
        return std::nullopt;
    }
    const auto stat = platform::proc::readProcessStat(pid);
    // A zombie still has a stat entry but runs no code any more, so it counts as gone. A process
    // of another user is treated the same way.
    if (!stat || stat->pid != pid || stat->isZombie() || stat->effectiveUID != ::getuid()) {
        return std::nullopt;
    }
    // The start time is what later tells this process from another that received the same pid, so
    // without it the process can't be used.
    const auto start = platform::proc::startIdentityFromTicks(stat->startTicks);
    if (!start) {
        return std::nullopt;
    }
    return ProcessInformation{pid, stat->parentPid, stat->effectiveUID, *start};
}

bool BrowserPeerAuthentication::rootOwnedPath(const std::filesystem::path& path) const {
    const auto root = layout_.root().lexically_normal();
    const auto target = path.lexically_normal();
    // A path that changes when normalized is refused, not corrected. "/Applications/../etc/x"
    // becomes "/etc/x", differs from the input and fails, so the path checked is literally the
    // path given.
    if (!target.is_absolute() || target != path) {
        return false;
    }
    const auto relative = target.lexically_relative(root);
    // With root "/r", the path "/r/a/b" gives "a/b" and goes on, while "/s/a" gives "../s/a" and
    // is refused. The root itself gives ".", which adds no prefix and later fails because a folder
    // is not a regular file.
    if (relative.empty() || *relative.begin() == "..") {
        return false;
    }
    const auto sharedApplications = layout_.resolve("/Applications").lexically_normal();
    // Builds the list of entries to inspect, outermost first. For root "/" and
    // "/Applications/X/bin" it holds "/", "/Applications", "/Applications/X" and
    // "/Applications/X/bin". Folders above the root are not looked at.
    std::vector<std::filesystem::path> prefixes{root};
    for (const auto& part : relative) {
        if (part.empty() || part == ".") {
            continue;
        }
        prefixes.push_back(prefixes.back() / part);
    }
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        const bool last = i + 1 == prefixes.size();
        struct stat st {};
        // lstat does not follow links, so a symbolic link anywhere on the way shows up as a link
        // and fails the type test below. A missing entry fails here.
        if (::lstat(prefixes[i].c_str(), &st) != 0 || st.st_uid != 0) {
            return false;
        }
        if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) {
            return false;
        }
        // 022 selects the write bits of group and others. Mode 0755 leaves 0 and passes, while
        // 0775 leaves 020 and needs the exception.
        if ((st.st_mode & 022) != 0) {
            const auto admins = administratorsGroup();
            // The mode is compared with its special bits included, so 01775 or 0777 on the shared
            // folder is refused as well.
            if (prefixes[i] != sharedApplications || !admins || st.st_gid != *admins || (st.st_mode & 07777) != 0775) {
                return false;
            }
        }
        // A second hard link would be another name for the same file, in a folder this walk has
        // not inspected.
        if (last && st.st_nlink != 1) {
            return false;
        }
    }
    return true;
}

std::optional<std::filesystem::path> BrowserPeerAuthentication::installedAdapter(
    const platform::xpc::PeerIdentity& peer, std::string_view identifier, std::string_view canonicalExecutable) const {
    if (peer.pid <= 1 || peer.uid != ::getuid()) {
        return std::nullopt;
    }
    auto required = cs::Requirement::parse(requirement(identifier, BrowserProductCode::teamIdentifier));
    if (!required) {
        return std::nullopt;
    }
    const auto running = signing_.checkRunningCode(peer.pid, *required, cs::Validation::strict);
    // The signature was read by pid, so the start identity must match the one in the peer.
    // Otherwise the result could describe a later process with the same pid.
    if (!running || running->startIdentity != peer.startIdentity) {
        return std::nullopt;
    }
    return installedCode(RunningFacts{running->code.mainExecutable, running->code.cdhashHex(), running->code.path},
                         identifier, canonicalExecutable);
}

// Nothing is read from the running process here. The identifier comparison keeps an answer given
// for one program from being used for another, and the vouched facts then go through the same file
// comparison as those read directly.
std::optional<std::filesystem::path> BrowserPeerAuthentication::installedSealedAdapter(
    const platform::xpc::PeerIdentity& peer, const platform::xpc::VouchedCode& vouched, std::string_view identifier,
    std::string_view canonicalExecutable) const {
    // Guardian checked the running code against the product's requirement of this identifier; the
    // Developer ID form below is then checked on the installed file, which must carry the same code
    // directory.
    if (peer.pid <= 1 || peer.uid != ::getuid() || vouched.signingIdentifier != identifier) {
        return std::nullopt;
    }
    return installedCode(RunningFacts{vouched.executable, vouched.cdHash, vouched.code}, identifier,
                         canonicalExecutable);
}

// The common last step for both kinds of peer. It compares the running program with the installed
// file in three stages: same path, root-owned path, same code directory hash.
std::optional<std::filesystem::path> BrowserPeerAuthentication::installedCode(const RunningFacts& running,
                                                                              std::string_view identifier,
                                                                              std::string_view canonicalExecutable) const {
    auto required = cs::Requirement::parse(requirement(identifier, BrowserProductCode::teamIdentifier));
    if (!required) {
        return std::nullopt;
    }
    const auto expected = layout_.resolve(canonicalExecutable);
    // An empty hash is refused up front, since it would compare equal to another empty hash and
    // prove nothing about the file.
    if (running.mainExecutable != expected || running.cdhashHex.empty()) {
        return std::nullopt;
    }
    // Ownership comes before the signature, so that the file whose signature is read next lies on
    // a path that other users can't rewrite between the two steps.
    if (!rootOwnedPath(expected)) {
        return std::nullopt;
    }
    // access tests with the real user id. The walk above has already found the file, so a failure
    // here normally means that its mode denies reading.
    if (::access(expected.c_str(), R_OK) != 0) {
        // Execute-only, as installed: Guardian reads the installed file for this user.
        if (!installedCode_) {
            return std::nullopt;
        }
        const auto onDisk = installedCode_(identifier, requirement(identifier, BrowserProductCode::teamIdentifier));
        // The signature requirement was handed over with the question. Path and hash are still
        // compared here, so an answer about another copy or another build of the program is not
        // enough.
        if (!onDisk || onDisk->executable != expected || onDisk->cdHash != running.cdhashHex) {
            return std::nullopt;
        }
        // Answers the location of the code, which may be a bundle folder, and not the executable
        // path that was just compared.
        return running.code;
    }
    // The full requirement is checked on the file even when the running code already met it,
    // because vouched code arrives here without having been checked against this text.
    const auto onDisk = signing_.checkStaticCode(expected, *required, cs::Validation::strict);
    if (!onDisk || onDisk->cdhashHex() != running.cdhashHex) {
        return std::nullopt;
    }
    return running.code;
}

// Reads child and parent, identifies the parent by its signature, then reads both again. The
// signature check sits between two matching readings, so the parent link is known to hold on
// either side of it.
std::optional<BrowserIdentity> BrowserPeerAuthentication::verifiedBrowserParent(pid_t pid) const {
    const auto child = process(pid);
    if (!child) {
        return std::nullopt;
    }
    const auto parent = process(child->parentPid);
    if (!parent) {
        return std::nullopt;
    }
    const auto code = signing_.runningCode(parent->pid, cs::Validation::strict);
    // Ties the signature to the parent read above. If the browser had exited and its pid gone to
    // another program, the start identities would differ.
    if (!code || code->startIdentity != parent->startIdentity) {
        return std::nullopt;
    }
    // The parent's code was read once and is compared with each row in memory. A row whose
    // requirement can't be parsed is skipped and does not end the search.
    for (const auto& vendor : kVendors) {
        auto required = cs::Requirement::parse(vendorRequirement(vendor));
        if (!required || !required->isSatisfiedBy(code->code)) {
            continue;
        }
        const auto parentAgain = process(parent->pid);
        const auto childAgain = process(pid);
        // Suppose host 500 has parent 400. If 400 exits, the kernel gives 500 a new parent and the
        // second reading no longer says 400, so the answer is empty. The parent's own parent must
        // be unchanged too.
        if (parentAgain && parentAgain->parentPid == parent->parentPid &&
            parentAgain->startIdentity == parent->startIdentity && childAgain &&
            childAgain->parentPid == parent->pid && childAgain->startIdentity == child->startIdentity) {
            return vendor.identity;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Keeps just the yes or no and destroys the PeerTrust. A caller that goes on to read from the peer
// needs trustRuntime, whose result carries the trust.
bool BrowserPeerAuthentication::verifyRuntime(int socket) const { return trustRuntime(socket).has_value(); }

std::optional<BrowserPeerIdentity> BrowserPeerAuthentication::verifyAdapter(int socket) const {
    if (auto adapter = trustAdapter(socket)) {
        return adapter->identity;
    }
    return std::nullopt;
}

namespace {

// The peer of `socket`, verified by the shared peer trust with `codeCheck` as its code check, and
// `sealedCheck` for a peer that is not dumpable.
std::expected<xpc::PeerTrust, xpc::PeerTrustError> trustedPeer(int socket, const xpc::PeerCodeCheck& codeCheck,
                                                                const xpc::PeerCodeCheck& sealedCheck) {
    // Done before the peer is examined, so that the trust can tell from the kernel's credentials
    // which process wrote the bytes it reads.
    if (!xpc::enablePassCredentials(socket)) {
        return std::unexpected(xpc::PeerTrustError{xpc::PeerRefusal::unreadable, "the socket passes no credentials"});
    }
    // The pidfd held by the peer keeps its pid from naming another process during the checks.
    auto peer = xpc::peerOfConnectedSocket(socket);
    if (!peer) {
        return std::unexpected(xpc::PeerTrustError{xpc::PeerRefusal::notIdentified, "the kernel named no process"});
    }
    // The trust takes over the peer, and with it the pidfd, before any check runs. The pidfd
    // therefore stays open through verification and afterwards for as long as the caller keeps the
    // trust.
    xpc::PeerTrust trust(std::move(*peer));
    if (auto verified = trust.verify(socket, codeCheck, xpc::PeerTrust::QueuedBytes::checkEachChunk, sealedCheck);
        !verified) {
        return std::unexpected(verified.error());
    }
    return trust;
}

} // namespace

std::expected<BrowserPeerAuthentication::TrustedAdapter, xpc::PeerTrustError> BrowserPeerAuthentication::trustAdapter(
    int socket) const {
    // The code checks can return just a code location, so the lambdas store the identity and the
    // vouched code here. Both are captured by reference and must outlive the trustedPeer call.
    std::optional<BrowserPeerIdentity> identity;
    std::optional<xpc::VouchedCode> vouched;
    const auto refused = [] { return std::unexpected(std::string("not an installed product adapter started by a browser")); };
    auto trust = trustedPeer(
        socket,
        [&](const xpc::PeerIdentity& peer) -> xpc::VerifiedCode {
            auto adapter = verifyAdapterPeer(peer);
            if (!adapter) {
                return refused();
            }
            identity = adapter->identity;
            return adapter->code;
        },
        [&](const xpc::PeerIdentity& peer) -> xpc::VerifiedCode {
            auto adapter = verifySealedAdapterPeer(peer);
            if (!adapter) {
                return refused();
            }
            identity = adapter->first.identity;
            // vouched is set on this path alone. An empty value in the result therefore tells the
            // caller that the peer's code was read directly.
            vouched = std::move(adapter->second);
            return adapter->first.code;
        });
    if (!trust) {
        return std::unexpected(trust.error());
    }
    // Reading identity without a test relies on verification succeeding only after one of the two
    // lambdas accepted the peer, since both set it before they return a code.
    return TrustedAdapter{std::move(*trust), *identity, std::move(vouched)};
}

std::expected<xpc::PeerTrust, xpc::PeerTrustError> BrowserPeerAuthentication::trustRuntime(int socket) const {
    const auto refused = [] { return std::unexpected(std::string("not the installed runtime agent")); };
    return trustedPeer(
        socket,
        [&](const xpc::PeerIdentity& peer) -> xpc::VerifiedCode {
            if (auto code = verifyRuntimePeer(peer)) {
                return *code;
            }
            return refused();
        },
        [&](const xpc::PeerIdentity& peer) -> xpc::VerifiedCode {
            // Without a voucher nothing can read this peer's code, so it is refused.
            if (!voucher_) {
                return refused();
            }
            const auto vouched = voucher_(peer, BrowserProductCode::runtimeIdentifier);
            if (!vouched) {
                // The voucher's own error is passed on here, whereas verifySealedAdapterPeer drops
                // it and tries the next identifier.
                return std::unexpected(vouched.error());
            }
            if (auto code = installedSealedAdapter(peer, *vouched, BrowserProductCode::runtimeIdentifier,
                                                   BrowserProductCode::runtimeExecutable)) {
                return *code;
            }
            return refused();
        });
}

std::optional<std::filesystem::path> BrowserPeerAuthentication::verifyRuntimePeer(
    const platform::xpc::PeerIdentity& peer) const {
    return installedAdapter(peer, BrowserProductCode::runtimeIdentifier, BrowserProductCode::runtimeExecutable);
}

// Called after the host's code has passed, because a browser can be the parent of other programs
// too, and the parent alone says nothing about the host.
std::optional<BrowserVerifiedAdapter> BrowserPeerAuthentication::hostStartedByBrowser(const platform::xpc::PeerIdentity& peer,
                                                                                      std::filesystem::path code) const {
    const auto parent = verifiedBrowserParent(peer.pid);
    if (!parent) {
        return std::nullopt;
    }
    // Firefox is the one row with a family of its own, and the other vendor rows speak the
    // Chromium form. A host started by Brave gets {chromium, brave}.
    const auto family = *parent == BrowserIdentity::firefox ? BrowserFamily::firefox : BrowserFamily::chromium;
    return BrowserVerifiedAdapter{{family, *parent}, std::move(code)};
}

std::optional<BrowserVerifiedAdapter> BrowserPeerAuthentication::verifyAdapterPeer(
    const platform::xpc::PeerIdentity& peer) const {
    // The Safari extension is tried first, and any failure, not just a different identifier, moves
    // on to the native host. A native host therefore goes through two signature checks before its
    // parent is examined.
    if (auto code = installedAdapter(peer, BrowserProductCode::safariExtensionIdentifier,
                                     BrowserProductCode::safariExtensionExecutable)) {
        return BrowserVerifiedAdapter{{BrowserFamily::safari, BrowserIdentity::safari}, *code};
    }
    auto code =
        installedAdapter(peer, BrowserProductCode::nativeHostIdentifier, BrowserProductCode::nativeHostExecutable);
    if (!code) {
        return std::nullopt;
    }
    auto adapter = hostStartedByBrowser(peer, *code);
    if (!adapter) {
        return std::nullopt;
    }
    // The host's code once more, now that its parent is known.
    auto required = cs::Requirement::parse(
        requirement(BrowserProductCode::nativeHostIdentifier, BrowserProductCode::teamIdentifier));
    if (!required) {
        return std::nullopt;
    }
    // An exec keeps both the pid and the start time, so comparing start identities would not
    // reveal that the process now runs another program. Reading the signature again after the
    // parent lookup does.
    const auto again = signing_.checkRunningCode(peer.pid, *required, cs::Validation::strict);
    if (!again || again->startIdentity != peer.startIdentity) {
        return std::nullopt;
    }
    return adapter;
}

std::optional<std::pair<BrowserVerifiedAdapter, xpc::VouchedCode>> BrowserPeerAuthentication::verifySealedAdapterPeer(
    const platform::xpc::PeerIdentity& peer) const {
    if (!voucher_) {
        return std::nullopt;
    }
    // The native host first, as the adapter that runs on this platform; each question is one round trip.
    // Its code is not asked for again once its parent is known: the peer trust then finds it still
    // not dumpable, which an exec would have ended.
    for (const auto identifier : {BrowserProductCode::nativeHostIdentifier, BrowserProductCode::safariExtensionIdentifier}) {
        // A refusal here moves on to the next identifier. Once the voucher has confirmed one, a
        // failed recheck ends the search, since the process has already been identified as that
        // program.
        auto vouched = voucher_(peer, identifier);
        if (!vouched) {
            continue;
        }
        if (auto adapter = recheckSealedAdapterPeer(peer, *vouched)) {
            return std::pair{std::move(*adapter), std::move(*vouched)};
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Works from the saved voucher answer, so it can be repeated later without another round trip.
// verifySealedAdapterPeer also uses it for the first decision, which keeps both decisions on the
// same rules.
std::optional<BrowserVerifiedAdapter> BrowserPeerAuthentication::recheckSealedAdapterPeer(
    const platform::xpc::PeerIdentity& peer, const platform::xpc::VouchedCode& vouched) const {
    if (vouched.signingIdentifier == BrowserProductCode::safariExtensionIdentifier) {
        if (auto code = installedSealedAdapter(peer, vouched, BrowserProductCode::safariExtensionIdentifier,
                                               BrowserProductCode::safariExtensionExecutable)) {
            return BrowserVerifiedAdapter{{BrowserFamily::safari, BrowserIdentity::safari}, *code};
        }
        return std::nullopt;
    }
    // Every identifier other than Safari's arrives here. An unknown one is still refused, because
    // installedSealedAdapter compares it with the native host's.
    auto code = installedSealedAdapter(peer, vouched, BrowserProductCode::nativeHostIdentifier,
                                       BrowserProductCode::nativeHostExecutable);
    if (!code) {
        return std::nullopt;
    }
    // The parent is looked up afresh on each call, so a host whose browser has since exited no
    // longer passes.
    return hostStartedByBrowser(peer, *code);
}

bool BrowserPeerAuthentication::acceptsCaller(const std::vector<std::string>& arguments, BrowserIdentity browser,
                                              std::string_view chromiumOrigin, std::string_view firefoxAddon) {
    switch (browser) {
    case BrowserIdentity::chrome:
    case BrowserIdentity::brave:
    case BrowserIdentity::edge:
    case BrowserIdentity::arc:
    case BrowserIdentity::vivaldi:
    case BrowserIdentity::opera:
    // The distribution's Chromium may start the host here (it has a vendor row), so its caller is
    // checked like the other Chromium-family browsers.
    case BrowserIdentity::chromium:
        // The size is compared first, which keeps the index in range. The program name in
        // arguments[0] is not compared, and one extra argument is enough for a refusal.
        return arguments.size() == 2 && arguments[1] == chromiumOrigin;
    case BrowserIdentity::firefox:
        // The manifest path has to be absolute but is not compared with a particular location. The
        // add-on identifier decides: ["host", "/a/b.json", firefoxAddon] passes, and the same list
        // with "b.json" does not.
        return arguments.size() == 3 && arguments[1].starts_with('/') && arguments[2] == firefoxAddon;
    case BrowserIdentity::safari:
        // Safari's adapter is the extension itself and not a host started with a command line, so
        // no argument list is valid for it.
        return false;
    }
    // Reached just for a value outside the listed browsers, which is refused.
    return false;
}

} // namespace quenlith::browser
