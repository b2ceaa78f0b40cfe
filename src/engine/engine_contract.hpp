#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json/value.hpp"
#include "platform/layout/layout.hpp"
#include "platform/xpc/peer_trust.hpp"

namespace quenlith::engine {

// What the application and the runtime agent share about their channel: names, limits, where the
// control socket lives, the bodies' JSON form and the peer checks of both ends.
struct EngineContract {
    // The agent's per-user service name and its signing identifier.
    static constexpr std::string_view service = "com.quenlith.runtime";
    // The application's signing identifier: the only client of the control socket.
    static constexpr std::string_view applicationIdentifier = "com.quenlith.app";
    static constexpr std::string_view installedBundle = "/Library/Application Support/Quenlith Runtime/QuenlithRuntime.app";
    static constexpr std::string_view installedPlist =
        "/Library/Application Support/Quenlith Runtime/QuenlithRuntime.app/Contents/Library/LaunchAgents/"
        "com.quenlith.runtime.plist";
    // The largest frame body, and the largest document decode() accepts.
    static constexpr std::size_t maximumBytes = 2'097'152;
    static constexpr double preparationSeconds = 180;
    static constexpr std::string_view team = "7QK2M5ZR9W";
    static constexpr std::string_view applicationGroup = "group.com.quenlith.app";
    static constexpr std::string_view socketName = "runtime-v1.sock";

    // The application-group folder of the process's real user ("~/Library/Group Containers/
    // group.com.quenlith.app" through the Layout); empty when the user has no home folder.
    static std::filesystem::path directory(const platform::layout::Layout& layout);
    static std::filesystem::path socketPath(const platform::layout::Layout& layout);
    // The same on the Layout of the environment, computed once per process.
    static const std::filesystem::path& directory();
    static const std::filesystem::path& socketPath();

    // "anchor apple generic and certificate leaf[subject.OU] = "<team>" and identifier "<identifier>"".
    static std::string requirement(std::string_view identifier);


    // The peer of a connected control socket: it runs as this process's real user, and the very
    // process the connection holds (its pidfd, not a pid that may have been reused) satisfies the
    // requirement of `identifier` and runs no injected code. The socket must pass credentials
    // (platform::xpc::enablePassCredentials) and nothing of the peer may have been read yet. The
    // answer is the trust through which every byte of the peer is then read. `queued` says what bytes
    // already on the socket do (by default they refuse the peer); a caller that leaves them must
    // itself refuse what it does not expect before it reads. A peer that is not dumpable (as the
    // product's programs are), which this process may not read, is checked by Guardian through
    // `voucher` instead; without one it is refused.
    static std::expected<platform::xpc::PeerTrust, platform::xpc::PeerTrustError> verifySocket(
        int socket, std::string_view identifier,
        const platform::layout::Layout& layout = platform::layout::Layout::fromEnvironment(),
        platform::xpc::PeerTrust::QueuedBytes queued = platform::xpc::PeerTrust::QueuedBytes::refuse,
        const platform::xpc::PeerVoucher& voucher = {});

    // The JSON text of an object, compact; "{}" when `object` is no object or cannot be written.
    static std::string encode(const platform::json::Value& object);
    // The object of a JSON text of at most maximumBytes; nothing for anything else.
    static std::optional<platform::json::Value> decode(std::string_view bytes);
    // The agent's reply envelope: its status (an int) and its payload (an object), when `bytes` are one.
    static std::optional<std::pair<int, platform::json::Value>> replyEnvelope(std::string_view bytes);

    // A request body as the agent's route is to read it: JSON as it is (an object, or an array, a
    // string, a number... that the route refuses or reads as it says), and text that is not JSON as a
    // JSON string of that text, so that it reaches the route as a body that is no object rather than as
    // an empty one. A frame is UTF-8, so bytes that are not become U+FFFD.
    static platform::json::Value carriedBody(std::string_view body);
};

} // namespace quenlith::engine
