#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/archive.hpp"
#include "platform/xpc/framed_socket.hpp"

namespace quenlith::platform::xpc {

// A connection carries frames: a 4-byte little-endian length, then that many bytes of CBOR holding
// one envelope {"kind": "call" | "reply" | "error", "id", "selector", "value"}. Calls go both ways on
// one connection; each side numbers its own calls, and a reply or error carries the id of the call it
// answers. An error's value is {"code": integer, "message": text}.
inline constexpr std::size_t kMaximumFramePayload = kTransportFrameRules.maximumPayload; // 2 MiB of CBOR

struct Envelope {
    enum class Kind { call, reply, error };
    Kind kind = Kind::call;
    std::uint64_t id = 0;
    std::string selector;
    ArchiveValue value; // the argument, the reply value, or the error object
    friend bool operator==(const Envelope&, const Envelope&) = default;
};

// An error envelope's value.
ArchiveValue errorValue(int code, std::string_view message);
// The code and message of an error envelope's value, when it has that shape.
std::optional<std::pair<int, std::string>> readErrorValue(const ArchiveValue& value);

// The whole frame (length and payload); fails when the payload would exceed kMaximumFramePayload.
// The envelope's keys are written in the order of the CBOR of an ArchiveValue map ("id", "kind",
// "selector", "value"), without building that map.
std::expected<std::vector<std::uint8_t>, FrameError> encodeFrame(const Envelope& envelope);
// The same for an envelope given by its parts, which are not copied.
std::expected<std::vector<std::uint8_t>, FrameError> encodeFrame(Envelope::Kind kind, std::uint64_t id,
                                                                 std::string_view selector, const ArchiveValue& value);

// The envelope of one payload: CBOR of the archive's value kinds holding exactly the four keys, a
// known kind, an id that fits 63 bits and a text selector.
std::expected<Envelope, FrameError> decodeEnvelope(std::span<const std::uint8_t> payload);

} // namespace quenlith::platform::xpc
