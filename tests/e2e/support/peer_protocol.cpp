/*
 * Describes the peer's one remote call, text in and text out, and turns JSON values into that text
 * and back: encode makes CBOR and wraps it in base64, and decode undoes the two steps in reverse.
 */
#include "peer_protocol.hpp"

#include <vector>

#include "platform/crypto/base64.hpp"
#include "platform/xpc/archive.hpp"

namespace quenlith::testing::guardian::PeerProtocol {

platform::xpc::InterfaceDescription interface() {
    using platform::xpc::ArgumentDescription;
    return platform::xpc::InterfaceDescription(
        std::string(protocolName),
        {platform::xpc::MethodDescription{std::string(requestSelector), ArgumentDescription::text(),
                                          ArgumentDescription::text()}});
}

std::string encode(const platform::json::Value& value) {
    const auto bytes = platform::xpc::encodeCBOR(value);
    return platform::crypto::base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<platform::json::Value> decode(std::string_view text) {
    const auto bytes = platform::crypto::base64Decode(text);
    // Bad base64 here and bad CBOR below both give nullopt, so a caller cannot tell which step
    // refused the text.
    if (!bytes) {
        return std::nullopt;
    }
    auto value = platform::xpc::decodeCBOR(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!value) {
        return std::nullopt;
    }
    return std::move(*value);
}

} // namespace quenlith::testing::guardian::PeerProtocol
