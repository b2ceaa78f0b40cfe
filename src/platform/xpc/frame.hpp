#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/archive.hpp"

namespace quenlith::platform::xpc {

// A connection carries frames: a 4-byte little-endian length, then that many bytes of CBOR holding
// one envelope {"kind": "call" | "reply" | "error", "id", "selector", "value"}. Calls go both ways on
// one connection; each side numbers its own calls, and a reply or error carries the id of the call it
// answers. An error's value is {"code": integer, "message": text}.
inline constexpr std::size_t kMaximumFramePayload = 2 * 1024 * 1024; // 2 MiB of CBOR after the length

struct Envelope {
    enum class Kind { call, reply, error };
    Kind kind = Kind::call;
    std::uint64_t id = 0;
    std::string selector;
    ArchiveValue value; // the argument, the reply value, or the error object
    friend bool operator==(const Envelope&, const Envelope&) = default;
};

struct FrameError {
    std::string message;
    friend bool operator==(const FrameError&, const FrameError&) = default;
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

// Cuts a byte stream into frames. A length over kMaximumFramePayload (or of zero) is refused as soon as
// its four bytes arrive, before any payload is buffered.
class FrameReader {
public:
    void append(std::span<const std::uint8_t> bytes);
    // Room for at least `bytes` more at the end of the buffer, for reading straight into it; commit()
    // then keeps the `bytes` that were written there.
    std::span<std::uint8_t> prepare(std::size_t bytes);
    void commit(std::size_t bytes);
    // The next complete payload; no value while incomplete; an error for a refused length (the stream
    // cannot be read further).
    std::expected<std::optional<std::vector<std::uint8_t>>, FrameError> next();
    // The same without copying: the payload stays valid until the reader is next changed.
    std::expected<std::optional<std::span<const std::uint8_t>>, FrameError> nextView();
    std::size_t buffered() const { return end_ - begin_; }

private:
    std::vector<std::uint8_t> buffer_; // bytes [begin_, end_) are buffered; the rest is room
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

} // namespace quenlith::platform::xpc
