#include "engine/engine_contract.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "platform/codesign/code_signing.hpp"
#include "platform/json/parse.hpp"
#include "platform/xpc/code_signing_peer.hpp"
#include "policy_identity/policy_product_locations.hpp"

namespace quenlith::engine {
namespace {

namespace xpc = platform::xpc;

std::unexpected<xpc::PeerTrustError> refuse(xpc::PeerRefusal reason, std::string detail) {
    return std::unexpected(xpc::PeerTrustError{reason, std::move(detail)});
}

struct ProcessPaths {
    std::filesystem::path directory;
    std::filesystem::path socket;
};

const ProcessPaths& processPaths() {
    static const ProcessPaths& paths = *new ProcessPaths([] {
        const auto layout = platform::layout::Layout::fromEnvironment();
        return ProcessPaths{EngineContract::directory(layout), EngineContract::socketPath(layout)};
    }());
    return paths;
}

} // namespace

std::filesystem::path EngineContract::directory(const platform::layout::Layout& layout) {
    // No container lookup exists here: the home folder's group container is the place.
    const auto path = layout.resolveForUser(::getuid(), "~/Library/Group Containers/" + std::string(applicationGroup));
    return path ? *path : std::filesystem::path();
}

std::filesystem::path EngineContract::socketPath(const platform::layout::Layout& layout) {
    const auto folder = directory(layout);
    return folder.empty() ? folder : folder / socketName;
}

const std::filesystem::path& EngineContract::directory() { return processPaths().directory; }

const std::filesystem::path& EngineContract::socketPath() { return processPaths().socket; }

std::string EngineContract::requirement(std::string_view identifier) {
    return policyd::PolicyProductLocations::productRequirement(identifier);
}

bool EngineContract::verifyProcess(pid_t pid, std::string_view identifier, const platform::layout::Layout& layout) {
    if (pid < 1) {
        return false;
    }
    platform::codesign::CodeSigning signing(layout, platform::codesign::FileDigestCache::processWide());
    return signing.checkRunningCode(pid, requirement(identifier), platform::codesign::Validation::strict).has_value();
}

std::expected<xpc::PeerTrust, xpc::PeerTrustError> EngineContract::verifySocket(int socket, std::string_view identifier,
                                                                                 const platform::layout::Layout& layout,
                                                                                 xpc::PeerTrust::QueuedBytes queued) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return refuse(xpc::PeerRefusal::notIdentified, "the connection names no peer");
    }
    if (credentials.uid != ::getuid()) {
        return refuse(xpc::PeerRefusal::code, "the peer runs as uid " + std::to_string(credentials.uid));
    }
    // The process the connection holds (its pidfd), so an exit and a reused pid cannot put another
    // program in its place; the code check re-reads its start identity after reading its code.
    auto peer = xpc::peerOfConnectedSocket(socket);
    if (!peer) {
        return refuse(xpc::PeerRefusal::gone, "the peer cannot be held");
    }
    if (peer->identity().uid != ::getuid()) {
        return refuse(xpc::PeerRefusal::code, "the peer runs as uid " + std::to_string(peer->identity().uid));
    }
    xpc::PeerTrust trust(std::move(*peer));
    const auto verifier = xpc::codeSigningPeerVerifier(layout);
    const std::string demanded = requirement(identifier);
    auto verified =
        trust.verify(socket, [&](const xpc::PeerIdentity& who) { return verifier(who, demanded); }, queued);
    if (!verified) {
        return std::unexpected(verified.error());
    }
    return trust;
}

std::string EngineContract::encode(const platform::json::Value& object) {
    if (!object.is_object()) {
        return "{}";
    }
    try {
        return object.dump();
    } catch (const platform::json::Value::exception&) {
        return "{}";
    }
}

std::optional<platform::json::Value> EngineContract::decode(std::string_view bytes) {
    if (bytes.size() > maximumBytes) {
        return std::nullopt;
    }
    auto value = platform::json::parse(bytes);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    return std::move(*value);
}

} // namespace quenlith::engine
