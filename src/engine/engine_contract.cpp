/*
 * Fixes how the application finds the agent's socket, checks the program at the other end and
 * turns messages into JSON and back. Outgoing bodies pass through carriedBody and then encode;
 * incoming bytes pass through decode and, for replies, replyEnvelope. Bytes that do not fit the
 * expected shape come back as an empty optional, which callers must turn into their own error.
 */
#include "engine/engine_contract.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <mutex>

#include "platform/codesign/code_signing.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/utf8.hpp"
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
    // The object is allocated once and not freed, so references to its paths stay valid even while
    // other statics are destroyed at exit. The environment is read on first use, and later changes
    // to it have no effect here.
    static const ProcessPaths& paths = *new ProcessPaths([] {
        const auto layout = platform::layout::Layout::fromEnvironment();
        return ProcessPaths{EngineContract::directory(layout), EngineContract::socketPath(layout)};
    }());
    return paths;
}

} // namespace

// Resolves the folder for the current user and returns an empty path when that fails, so callers
// must test for empty.
std::filesystem::path EngineContract::directory(const platform::layout::Layout& layout) {
    // No container lookup exists here: the home folder's group container is the place.
    const auto path = layout.resolveForUser(::getuid(), "~/Library/Group Containers/" + std::string(applicationGroup));
    return path ? *path : std::filesystem::path();
}

std::filesystem::path EngineContract::socketPath(const platform::layout::Layout& layout) {
    const auto folder = directory(layout);
    // An empty folder is passed on as it is. Appending the name to it would give a relative path,
    // and so a socket in whatever the working directory happens to be.
    return folder.empty() ? folder : folder / socketName;
}

const std::filesystem::path& EngineContract::directory() { return processPaths().directory; }

const std::filesystem::path& EngineContract::socketPath() { return processPaths().socket; }

std::string EngineContract::requirement(std::string_view identifier) {
    return policyd::PolicyProductLocations::productRequirement(identifier);
}

// Checks the user id first, then takes hold of the peer process, and only then verifies its code
// against the requirement for identifier. The returned trust owns the held peer.
std::expected<xpc::PeerTrust, xpc::PeerTrustError> EngineContract::verifySocket(int socket, std::string_view identifier,
                                                                                 const platform::layout::Layout& layout,
                                                                                 xpc::PeerTrust::QueuedBytes queued,
                                                                                 const xpc::PeerVoucher& voucher) {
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
    // The first check used the credentials recorded for the connection; this one covers the
    // identity of the process now held, which is the one whose code is verified.
    if (peer->identity().uid != ::getuid()) {
        return refuse(xpc::PeerRefusal::code, "the peer runs as uid " + std::to_string(peer->identity().uid));
    }
    xpc::PeerTrust trust(std::move(*peer));
    const auto verifier = xpc::codeSigningPeerVerifier(layout);
    const std::string demanded = requirement(identifier);
    auto verified = trust.verify(socket, [&](const xpc::PeerIdentity& who) { return verifier(who, demanded); }, queued,
                                 xpc::vouchedCheck(voucher, std::string(identifier)));
    if (!verified) {
        return std::unexpected(verified.error());
    }
    return trust;
}

// Yields an object in every case: a value of another type, or one that dump rejects, such as a
// string with invalid UTF-8, becomes an empty object.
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
    // Tested before parsing, so oversized input costs no parse. Exactly maximumBytes is accepted,
    // matching the limit the client applies to its outgoing frames.
    if (bytes.size() > maximumBytes) {
        return std::nullopt;
    }
    auto value = platform::json::parse(bytes);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    return std::move(*value);
}

std::optional<std::pair<int, platform::json::Value>> EngineContract::replyEnvelope(std::string_view bytes) {
    auto decoded = decode(bytes);
    if (!decoded) {
        return std::nullopt;
    }
    const auto status = decoded->find("status");
    const auto payload = decoded->find("payload");
    if (status == decoded->end() || payload == decoded->end() || !status->is_number_integer() || !payload->is_object()) {
        return std::nullopt;
    }
    // Checked before narrowing to int: 4294967496 would otherwise typically turn into 200 and pass
    // for success. Unsigned values are compared as unsigned, since a very large one would read as
    // negative through int64_t.
    const bool fits = status->is_number_unsigned()
                          ? status->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                          : status->get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                status->get<std::int64_t>() <= std::numeric_limits<int>::max();
    if (!fits) {
        return std::nullopt;
    }
    return std::make_pair(status->get<int>(), *payload);
}

// A body that parses is carried as its JSON value, whatever its type; anything else is carried as
// a string. The string is made valid UTF-8 first, because encode would otherwise replace the whole
// request with an empty object.
platform::json::Value EngineContract::carriedBody(std::string_view body) {
    if (auto parsed = platform::json::parse(body)) {
        return std::move(*parsed);
    }
    std::string text;
    text.reserve(body.size());
    while (!body.empty()) {
        // Copies the longest valid stretch, then replaces one offending byte with U+FFFD and goes
        // on. The bytes 61 FF FE 62 become a, two replacement characters and b. Each pass consumes
        // at least one byte, so the loop ends.
        const std::size_t valid = platform::json::validUTF8PrefixLength(body);
        text.append(body.substr(0, valid));
        body.remove_prefix(valid);
        if (!body.empty()) {
            text += "\xEF\xBF\xBD";
            body.remove_prefix(1);
        }
    }
    return text;
}

} // namespace quenlith::engine
