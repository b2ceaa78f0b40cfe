#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "platform/xpc/interface_description.hpp"

namespace quenlith::testing::guardian {

// How a test (or the demo) drives a peer process that holds a product identity: the peer serves one
// remote call, "request:withReply:", on a socket of its own. Request and reply are JSON values that may
// carry archived messages (with byte strings), so they travel as base64 text of their CBOR form.
namespace PeerProtocol {

inline constexpr std::string_view protocolName = "_TtP19quenlith_test_peer15QuenlithTestPeer_";
inline constexpr std::string_view requestSelector = "request:withReply:";

platform::xpc::InterfaceDescription interface();

std::string encode(const platform::json::Value& value);
std::optional<platform::json::Value> decode(std::string_view text);

} // namespace PeerProtocol
} // namespace quenlith::testing::guardian
