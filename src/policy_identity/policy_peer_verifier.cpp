/*
 * Decides whether a process is one of the product's programs, either for a connection that needs a
 * role or for a named user process that needs vouching, and works out the highest installed build,
 * below which a candidate is not permitted. Both process paths read signatures through `signing_`,
 * require proof of how a user's program was started, and compare start identities again after
 * reading the code, because a pid alone may pass to another process. verifyConnection also pins
 * the connection to the image verified; verifyPeer gives the code judgement alone. A failed step
 * ends in a refusal with its reason, which the optional-returning wrappers drop.
 */
#include "policy_identity/policy_peer_verifier.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "platform/crypto/hex.hpp"
#include "platform/proc/process_stat.hpp"
#include "platform/proc/removed_image_mark.hpp"
#include "platform/proc/start_identity.hpp"
#include "platform/xpc/peer_trust.hpp"
#include "platform/json/integers.hpp"
#include "platform/fs/at.hpp"
#include "policy_identity/policy_product_group.hpp"
#include "policy_identity/policy_program_proof.hpp"

namespace quenlith::policyd {
namespace codesign = platform::codesign;
namespace {

std::unexpected<PolicyProductBuildFloorError> corrupt(std::string message) {
    return std::unexpected(PolicyProductBuildFloorError{std::move(message)});
}

// A decimal integer with an optional leading sign, nothing else.
std::optional<std::int64_t> parseVersion(std::string_view text) {
    // "+42" gives 42 and "-7" gives -7. The sign is taken off by hand because from_chars accepts
    // no plus; the digit test then stops "--5", which from_chars would otherwise read as -5 and
    // the negation turn into 5. "1.2" is refused since the parse must reach the end, and so is the
    // lowest 64-bit value, whose magnitude does not fit before it is negated.
    if (text.empty()) {
        return std::nullopt;
    }
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::unexpected<platform::xpc::PeerTrustError> refusal(platform::xpc::PeerRefusal reason, std::string detail) {
    return std::unexpected(platform::xpc::PeerTrustError{reason, std::move(detail)});
}

// The process `pid` as /proc shows it now, when it is the one of `startIdentity` and runs as `uid`.
std::optional<platform::proc::ProcessStat> processOfUser(std::int32_t pid, std::int64_t startIdentity,
                                                         std::uint32_t uid) {
    auto stat = platform::proc::readProcessStat(pid);
    // The start identity tells the named process from a later one that was given the same pid. A
    // zombie still has a /proc entry but runs no code any more, so it counts as gone.
    if (!stat || stat->pid != pid || stat->isZombie() ||
        platform::proc::startIdentityFromTicks(stat->startTicks) != startIdentity) {
        return std::nullopt;
    }
    // Both ids must match: a process whose real and effective users differ is not taken as either
    // user's.
    if (stat->realUID != uid || stat->effectiveUID != uid) {
        return std::nullopt;
    }
    return stat;
}

// Whether the kernel vouches that the process `pid` of `startIdentity` started as one of our programs
// (PolicyProgramProof): it holds the product's group, or it is the application's interface process
// when `forks` allows. Read through the process's own /proc folder, named again by its start identity.
bool provenProgram(const platform::layout::Layout& layout, pid_t pid, std::int64_t startIdentity,
                   PolicyProgramProof::Forks forks) {
    const auto group = PolicyProductGroup::lookup(layout);
    // Without a product group to compare with nothing can be proven, so the answer is no.
    if (!group || pid <= 1) {
        return false;
    }
    // The folder is opened before the start time is read, and the order matters. If the start
    // identity still matches afterwards, the named process held the pid when the folder was
    // opened, so the descriptor belongs to it. Read the other way round, the pid could change
    // hands in between and the proof would be about another process.
    const auto directory = platform::fs::openDirectory("/proc/" + std::to_string(pid));
    if (!directory) {
        return false;
    }
    const auto ticks = platform::proc::readStartTicks(pid);
    if (!ticks || platform::proc::startIdentityFromTicks(*ticks) != startIdentity) {
        return false;
    }
    return PolicyProgramProof::isProven(directory->get(), pid, *group, forks);
}

PolicyProgramProof::Forks forksOf(std::string_view signingIdentifier) {
    // Only the application may be proven as its interface process; every other identifier has to
    // hold the product's group itself.
    return signingIdentifier == PolicyProductLocations::applicationIdentifier
               ? PolicyProgramProof::Forks::applicationInterface
               : PolicyProgramProof::Forks::none;
}

} // namespace

// `signing_` is built from the member `layout_`, because the parameter has been moved from by
// then. Members are initialised in the order the class declares them, so `layout_` has to be
// declared before `signing_`.
PolicyPeerVerifier::PolicyPeerVerifier(platform::layout::Layout layout, EngineInstanceCheck engineInstance,
                                       std::shared_ptr<codesign::FileDigestCache> digests)
    : layout_(std::move(layout)),
      engineInstance_(std::move(engineInstance)),
      signing_(layout_, std::move(digests)) {}

std::string PolicyPeerVerifier::requirement(std::string_view signingIdentifier) {
    return PolicyProductLocations::productRequirement(signingIdentifier);
}

// Narrows the product's requirement to one exact build of the code. The hash is given as raw bytes
// and written as hex: the bytes 01 AB would add `and cdhash H"01ab"`.
std::string PolicyPeerVerifier::pinnedRequirement(std::string_view signingIdentifier, std::string_view rawCDHash) {
    return requirement(signingIdentifier) + " and cdhash H\"" + platform::crypto::hexLower(rawCDHash) + "\"";
}

std::string PolicyPeerVerifier::normalizedCDHash(std::string_view rawCDHash) {
    return codesign::normalizedCDHash(rawCDHash);
}

// The identifier has to match in full, so a longer one that merely begins with a known identifier
// gets no role. Two identifiers share the lifecycle role, so the role alone does not tell which of
// them a peer is.
std::optional<PolicyPeerRole> PolicyPeerVerifier::roleOfIdentifier(std::string_view signingIdentifier) {
    if (signingIdentifier == "com.quenlith.app") {
        return PolicyPeerRole::controller;
    }
    if (signingIdentifier == "com.quenlith.runtime") {
        return PolicyPeerRole::engine;
    }
    if (signingIdentifier == "com.quenlith.app.update") {
        return PolicyPeerRole::updateHelper;
    }
    if (signingIdentifier == "com.quenlith.policyd" || signingIdentifier == "com.quenlith.product-lifecycle") {
        return PolicyPeerRole::lifecycleClient;
    }
    if (signingIdentifier == PolicyProductLocations::nativeHostIdentifier) {
        return PolicyPeerRole::bridgeHost;
    }
    return std::nullopt;
}

// Keeps only the peer: the reason for a refusal and the location of the code are dropped, and no
// connection is pinned.
std::optional<PolicyVerifiedPeer> PolicyPeerVerifier::verifyPeer(const platform::xpc::PeerIdentity& peer) const {
    auto verified = verifyCode(peer);
    if (!verified) {
        return std::nullopt;
    }
    return std::move(verified->peer);
}

std::expected<PolicyPeerVerifier::VerifiedCode, std::string> PolicyPeerVerifier::verifyCode(
    const platform::xpc::PeerIdentity& peer) const {
    // 1. to 4. The signature of the code the connection's process runs.
    const auto running = signing_.runningCode(peer.pid, codesign::Validation::signatureOnly);
    if (!running) {
        return std::unexpected(running.error().message);
    }
    if (running->startIdentity != peer.startIdentity) {
        return std::unexpected("the process read is not the connection's");
    }
    const auto& code = running->code;
    // The identifier and team are optional values, dereferenced from here on on the strength of
    // this test.
    if (!code.isSigned() || !code.identifier || !code.teamIdentifier || *code.teamIdentifier != teamIdentifier ||
        code.cdhash.empty()) {
        return std::unexpected("not signed by the product's team");
    }
    // 5. Its role.
    const auto role = roleOfIdentifier(*code.identifier);
    if (!role) {
        return std::unexpected("no role for the identifier " + *code.identifier);
    }
    // Without an `engineInstance_` callback no peer can be an engine. The uid is tested first, so
    // the callback is asked only about users from 500 up.
    if (*role == PolicyPeerRole::engine &&
        (peer.uid < 500 || !engineInstance_ || !engineInstance_(static_cast<std::int32_t>(peer.pid), peer.uid))) {
        return std::unexpected("not the service manager's runtime agent of its user");
    }
    if (*role == PolicyPeerRole::lifecycleClient && peer.uid != 0) {
        return std::unexpected("a lifecycle client must run as root");
    }
    if (*role == PolicyPeerRole::bridgeHost && peer.uid == 0) {
        return std::unexpected("a bridge host runs as its browser's user");
    }
    // A program a user runs is ours only as the kernel started it: with the product's group, which an
    // exec under a tracer, with no_new_privs or of a copy does not give. Whatever else runs our file is
    // any other program.
    if (peer.uid != 0 && !provenProgram(layout_, peer.pid, peer.startIdentity, forksOf(*code.identifier))) {
        return std::unexpected("it did not start as the product installs it (it holds no product group)");
    }
    // 6. The running code, strictly validated, meets the product's requirement for that identifier, and
    // is the very code whose signature was read.
    const auto checked =
        signing_.checkRunningCode(peer.pid, requirement(*code.identifier), codesign::Validation::strict);
    if (!checked) {
        return std::unexpected(checked.error().message);
    }
    // Two comparisons are needed because exec replaces the program but keeps pid and start time.
    // The start identity shows a different process, the cdhash a different image in the same
    // process between the two passes.
    if (checked->startIdentity != peer.startIdentity || checked->code.cdhash != code.cdhash) {
        return std::unexpected("the code changed while it was checked");
    }
    // 8. What the signed Info.plist seals.
    PolicyVerifiedPeer verified;
    verified.role = *role;
    verified.uid = peer.uid;
    verified.pid = static_cast<std::int32_t>(peer.pid);
    verified.signingIdentifier = *code.identifier;
    verified.teamIdentifier = *code.teamIdentifier;
    // Read from the strictly validated pass, not the first one. A missing plist or key, or a
    // manifest hash that is not a string, refuses nothing here: the field keeps its default, and
    // whoever uses it has to deal with that.
    const auto& plist = checked->code.infoPlist;
    if (plist.is_object()) {
        if (const auto it = plist.find("QuenlithProductManifestSHA256"); it != plist.end() && it->is_string()) {
            verified.sealedProductManifestSHA256 = it->get<std::string>();
        }
        if (const auto it = plist.find("QuenlithProductApplicationBuild"); it != plist.end()) {
            verified.sealedProductApplicationBuild = platform::json::exactInteger<std::int64_t>(*it);
        }
    }
    // 9.
    verified.cdHash = normalizedCDHash(code.cdhash);
    // The path of the strictly checked code goes along with the peer so that verifyConnection can
    // hand it to the transport for pinning.
    return VerifiedCode{std::move(verified), checked->code.path};
}

std::optional<PolicyVerifiedPeer> PolicyPeerVerifier::verify(
    const std::shared_ptr<platform::xpc::Connection>& connection) const {
    auto verified = verifyConnection(connection);
    if (!verified) {
        return std::nullopt;
    }
    return std::move(*verified);
}

std::expected<PolicyVerifiedPeer, platform::xpc::PeerTrustError> PolicyPeerVerifier::verifyConnection(
    const std::shared_ptr<platform::xpc::Connection>& connection) const {
    if (!connection) {
        return std::unexpected(platform::xpc::PeerTrustError{platform::xpc::PeerRefusal::notIdentified, "no connection"});
    }
    // Filled from inside the callback, since verifyAndPinPeer takes back only the code's location.
    // It may be set although pinning fails afterwards, so it is returned only once `pinned` holds;
    // the dereference at the end relies on a successful pin having run the callback.
    std::optional<PolicyVerifiedPeer> verified;
    // 7. The connection is pinned only when verification succeeded, to the image verified, and only
    // after the transport's checks of the peer process passed too.
    const auto pinned = connection->verifyAndPinPeer(
        [&](const platform::xpc::PeerIdentity& peer) -> platform::xpc::VerifiedCode {
            auto code = verifyCode(peer);
            if (!code) {
                return std::unexpected(std::move(code.error()));
            }
            verified = std::move(code->peer);
            return std::move(code->location);
        });
    if (!pinned) {
        return std::unexpected(pinned.error());
    }
    return std::move(*verified);
}

// Takes the higher version of the application and the runtime: builds 120 and 118 give 120, and
// with neither installed the floor is 0. A copy that is present but fails a check gives an error
// instead of being skipped, as skipping it would quietly lower the floor.
std::expected<std::int64_t, PolicyProductBuildFloorError> PolicyPeerVerifier::installedProductBuildFloor() const {
    const std::pair<std::string_view, std::string_view> places[] = {
        {PolicyProductLocations::applicationBundle, PolicyProductLocations::applicationIdentifier},
        {PolicyProductLocations::runtimeBundle, PolicyProductLocations::runtimeIdentifier},
    };
    std::int64_t floor = 0;
    for (const auto& [canonical, identifier] : places) {
        const auto path = layout_.resolve(canonical);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            // Only a missing entry counts as not installed. Any other failure leaves open what is
            // there, so it is an error.
            if (errno == ENOENT) {
                continue;
            }
            return corrupt("cannot inspect " + path.string());
        }
        // Since lstat does not follow links, a symbolic link at the bundle's path fails the folder
        // test. The mask 022 covers writing by group and others: mode 0755 passes, 0775 does not.
        if (st.st_uid != 0 || st.st_gid != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 022) != 0) {
            return corrupt(path.string() + " is not a root-owned folder that only root may change");
        }
        const auto code = signing_.checkStaticCode(path, requirement(identifier), codesign::Validation::strict);
        if (!code) {
            return corrupt(path.string() + " is not validly signed: " + code.error().message);
        }
        const auto& plist = code->infoPlist;
        const auto version = plist.is_object() ? plist.find("CFBundleVersion") : plist.end();
        if (!plist.is_object() || version == plist.end() || !version->is_string()) {
            return corrupt(path.string() + " carries no version");
        }
        // The version has to be one whole number: "120" passes, while "1.2.0" and "0" are errors.
        const auto parsed = parseVersion(version->get<std::string>());
        if (!parsed || *parsed <= 0) {
            return corrupt(path.string() + " carries no positive whole version");
        }
        floor = std::max(floor, *parsed);
    }
    return floor;
}

// An equal build is permitted: with a floor of 120, candidates 120 and 121 pass and 119 does not.
// A floor of 0 lets any positive build through, while a missing candidate or a negative floor
// permits nothing.
bool PolicyPeerVerifier::permitsProductBuild(std::optional<std::int64_t> candidate, std::int64_t installedFloor) {
    return candidate && *candidate > 0 && installedFloor >= 0 && *candidate >= installedFloor;
}

std::expected<platform::xpc::VouchedCode, platform::xpc::PeerTrustError> PolicyPeerVerifier::vouchForUserProcess(
    std::int32_t pid, std::int64_t startIdentity, std::uint32_t uid, std::string_view signingIdentifier) const {
    if (!PolicyProductLocations::isUserProgram(signingIdentifier)) {
        return refusal(platform::xpc::PeerRefusal::code, "not a program of the product that runs as its user");
    }
    if (pid <= 1 || uid == 0) {
        return refusal(platform::xpc::PeerRefusal::notIdentified, "no process of a user was named");
    }
    // Confirms the caller's pid, start identity and uid against /proc, and supplies the group id
    // that the peer is built with.
    const auto before = processOfUser(pid, startIdentity, uid);
    if (!before) {
        return refusal(platform::xpc::PeerRefusal::notIdentified, "no such process of the user runs");
    }
    // Held by its pidfd and /proc folder from here on; the same start identity makes it the process read.
    auto peer = platform::xpc::peerFromCredentials(pid, uid, before->effectiveGID);
    if (!peer) {
        return refusal(platform::xpc::PeerRefusal::gone, "the process has ended");
    }
    if (peer->identity().startIdentity != startIdentity) {
        return refusal(platform::xpc::PeerRefusal::notIdentified, "another process has the pid now");
    }
    // The peer is moved into `trust`, so later questions about it have to go through
    // `trust.peer()`.
    platform::xpc::PeerTrust trust(std::move(*peer));
    // The local name hides the member function of the same name, hence the qualified call.
    const std::string requirement = PolicyPeerVerifier::requirement(signingIdentifier);
    // Set by the callback just before it succeeds, and read only after `verified` has been found
    // to hold.
    std::optional<codesign::RunningCode> code;
    const auto verified = trust.verifyProcess([&](const platform::xpc::PeerIdentity& who)
                                                  -> platform::xpc::VerifiedCode {
        const auto running = signing_.checkRunningCode(who.pid, requirement, codesign::Validation::strict);
        if (!running) {
            return std::unexpected(running.error().message);
        }
        if (running->startIdentity != who.startIdentity) {
            return std::unexpected("the process checked is not the one named");
        }
        code = *running;
        return running->code.path;
    });
    if (!verified) {
        return std::unexpected(verified.error());
    }
    // Its user may write into a dumpable process, and then check it as well as Guardian can.
    if (!trust.isNonDumpable()) {
        return refusal(platform::xpc::PeerRefusal::writable, "it is dumpable: its user may write into it");
    }
    if (!provenProgram(layout_, pid, startIdentity, forksOf(signingIdentifier))) {
        return refusal(platform::xpc::PeerRefusal::code,
                       "it did not start as the product installs it (it holds no product group)");
    }
    // Still the user's process: a change of its ids would have taken an exec (a new image) or rights
    // it does not have.
    if (!processOfUser(pid, startIdentity, uid) || !trust.peer().isAlive()) {
        return refusal(platform::xpc::PeerRefusal::gone, "the process has ended or changed its user");
    }
    // An image removed or replaced since it started is named as the kernel names it, with the mark.
    auto executable = code->code.mainExecutable;
    if (code->imageDeleted) {
        executable += std::string(platform::proc::kRemovedImageMark);
    }
    return platform::xpc::VouchedCode{std::string(signingIdentifier), code->code.cdhashHex(), std::move(executable),
                                      code->code.path};
}

} // namespace quenlith::policyd
