#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/launch/service_manager.hpp"
#include "platform/layout/layout.hpp"
#include "platform/xpc/framed_socket.hpp"

namespace quenlith::platform::launch {

// launchctl and the supervisor talk over one Unix socket: one request frame, one reply frame, each a
// 4-byte little-endian length and UTF-8 JSON of at most kMaximumControlFrame bytes.
inline constexpr std::size_t kMaximumControlFrame = 262144;
inline constexpr xpc::FrameRules kControlFrameRules{kMaximumControlFrame, true};

// The supervisor's control socket ("/run/quenlith/launchd.sock" under the root).
std::filesystem::path supervisorSocket(const layout::Layout& layout);

struct ControlRequest {
    std::string verb;   // "print", "bootstrap", "kickstart", "bootout"
    std::string target; // a DomainTarget's text
    std::string plist;  // bootstrap only
    bool killRunning = false; // kickstart -k
    friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};

std::string encodeControlRequest(const ControlRequest& request);
std::optional<ControlRequest> decodeControlRequest(std::string_view json);
std::string encodeControlReply(const LaunchctlResult& reply);
std::optional<LaunchctlResult> decodeControlReply(std::string_view json);

// The frame around a payload (one over the limit makes a frame the reader refuses). takeControlFrame
// removes the first complete frame from `buffer` and answers its payload; no value while the frame is
// incomplete; an error for a length over the limit.
std::string frameControlMessage(std::string_view payload);
std::expected<std::optional<std::string>, std::string> takeControlFrame(std::string& buffer);

} // namespace quenlith::platform::launch
