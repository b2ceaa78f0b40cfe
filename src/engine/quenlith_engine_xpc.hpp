#pragma once

#include <string_view>

#include "platform/xpc/interface_description.hpp"

namespace quenlith::engine {

// The runtime agent's preparation service ("com.quenlith.runtime", per user): one method,
// `prepare:withReply:`, taking the preparation body's bytes and answering the encoded reply envelope's
// bytes, or no bytes at all. The agent serves it; the application's engine client calls it once per
// session preparation.
struct QuenlithEngineXPC {
    static constexpr std::string_view protocolName = "QuenlithEngineXPC";
    static constexpr std::string_view prepareSelector = "prepare:withReply:";
    static platform::xpc::InterfaceDescription interface();
};

} // namespace quenlith::engine
