/*
 * Turns an envelope into the bytes of a frame and a frame's payload back into an envelope.
 * Encoding leaves room for the length header, appends the map's CBOR by hand behind it and fills
 * the header in last, once the payload's size is known. Decoding reads the map's entries straight
 * into the envelope and judges their kinds after the whole map has been read. The functions keep
 * no state between calls; the two directions are tied together by the key names and kind words
 * they share.
 */
#include "platform/xpc/frame.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/json/integers.hpp"
#include "platform/xpc/cbor_reader.hpp"

namespace quenlith::platform::xpc {
namespace {

constexpr std::string_view kKind = "kind";
constexpr std::string_view kId = "id";
constexpr std::string_view kSelector = "selector";
constexpr std::string_view kValue = "value";

// decodeEnvelope compares against the same three words, so a new kind needs its word in both
// places. The return after the switch is for a value outside the enum.
std::string_view kindName(Envelope::Kind kind) {
    switch (kind) {
    case Envelope::Kind::call:
        return "call";
    case Envelope::Kind::reply:
        return "reply";
    case Envelope::Kind::error:
        return "error";
    }
    return "call";
}

// A CBOR head with the shortest argument, as the ArchiveValue writer puts it.
void putHead(std::vector<std::uint8_t>& out, std::uint8_t major, std::uint64_t argument) {
    // The major type fills the top three bits and the argument or its size marker the low five: a
    // text (3) of two bytes starts with 0x62.
    const auto type = static_cast<std::uint8_t>(major << 5);
    int bytes = 0;
    // Up to 23 the argument sits in the head byte itself; 0x18 to 0x1b say that one, two, four or
    // eight bytes follow.
    if (argument <= 0x17) {
        out.push_back(static_cast<std::uint8_t>(type | argument));
        return;
    }
    if (argument <= 0xff) {
        out.push_back(type | 0x18);
        bytes = 1;
    } else if (argument <= 0xffff) {
        out.push_back(type | 0x19);
        bytes = 2;
    } else if (argument <= 0xffffffff) {
        out.push_back(type | 0x1a);
        bytes = 4;
    } else {
        out.push_back(type | 0x1b);
        bytes = 8;
    }
    // Most significant byte first, unlike the frame's length header: an unsigned 300 becomes 0x19
    // 0x01 0x2c.
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
    }
}

void putText(std::vector<std::uint8_t>& out, std::string_view text) {
    putHead(out, 3, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

} // namespace

ArchiveValue errorValue(int code, std::string_view message) {
    ArchiveValue value = ArchiveValue::object();
    value["code"] = code;
    value["message"] = std::string(message);
    return value;
}

std::optional<std::pair<int, std::string>> readErrorValue(const ArchiveValue& value) {
    if (!value.is_object() || value.size() != 2) {
        return std::nullopt;
    }
    const auto code = value.find("code");
    const auto message = value.find("message");
    if (code == value.end() || message == value.end() || !message->is_string()) {
        return std::nullopt;
    }
    const auto number = json::exactInteger<int>(*code);
    // A float is refused even when its value is whole, so 5.0 is no code.
    if (!number || code->is_number_float()) {
        return std::nullopt;
    }
    return std::pair{*number, message->get<std::string>()};
}

std::expected<std::vector<std::uint8_t>, FrameError> encodeFrame(const Envelope& envelope) {
    return encodeFrame(envelope.kind, envelope.id, envelope.selector, envelope.value);
}

std::expected<std::vector<std::uint8_t>, FrameError> encodeFrame(Envelope::Kind kind, std::uint64_t id,
                                                                 std::string_view selector, const ArchiveValue& value) {
    // The map's keys in bytewise order, as a map of these four entries is written.
    std::vector<std::uint8_t> frame(kFrameHeaderBytes);
    frame.reserve(256 + selector.size());
    frame.push_back(0xa4); // a map of four entries
    putText(frame, kId);
    putHead(frame, 0, id);
    putText(frame, kKind);
    putText(frame, kindName(kind));
    putText(frame, kSelector);
    putText(frame, selector);
    putText(frame, kValue);
    ArchiveValue::to_cbor(value, frame);
    // The size is known only now, so a value that is too large is encoded in full before it is
    // refused. The cap also keeps the size within the header's 32 bits.
    const std::size_t payload = frame.size() - kFrameHeaderBytes;
    if (payload > kMaximumFramePayload) {
        return std::unexpected(FrameError{"frame of " + std::to_string(payload) + " bytes exceeds the limit"});
    }
    putFrameHeader(std::span<std::uint8_t, kFrameHeaderBytes>(frame.data(), kFrameHeaderBytes),
                   static_cast<std::uint32_t>(payload));
    return frame;
}

std::expected<Envelope, FrameError> decodeEnvelope(std::span<const std::uint8_t> payload) {
    // The map's entries go straight into the envelope, without a map of their own. As in any map, a
    // repeated key's last value is the one that counts, so the kind each key's last value had is kept
    // and judged once the whole map has been read; every value, even one replaced later, is read as
    // the archive reads values, and refused as it refuses them.
    enum class Read { absent, expected, other };
    Read id = Read::absent;
    Read kind = Read::absent;
    Read selector = Read::absent;
    bool value = false;
    bool unknownKey = false;
    // Signed, so that a negative id can be read like any other and refused by the range check at
    // the end.
    std::int64_t number = 0;
    std::string kindText;
    Envelope envelope;
    ArchiveValue other; // a value of another kind than its key's, read only to be checked
    using Reader = detail::CBORReader;
    Reader reader(payload);
    if (reader.nextMajor() != Reader::kMap) {
        return std::unexpected(FrameError{"envelope is not a map of four entries"});
    }
    const bool read = reader.readMap([&](std::string_view key) {
        const int major = reader.nextMajor();
        if (key == kId) {
            // The last entry decides: an id given as "x" and then as 7 ends as expected with 7;
            // the other way round it ends as other, with the 7 still left in number.
            id = major == Reader::kUnsigned || major == Reader::kNegative ? Read::expected : Read::other;
            return id == Read::expected ? reader.readInteger(number) : reader.readValue(other, 1);
        }
        if (key == kKind) {
            kind = major == Reader::kText ? Read::expected : Read::other;
            return kind == Read::expected ? reader.readText(kindText) : reader.readValue(other, 1);
        }
        if (key == kSelector) {
            selector = major == Reader::kText ? Read::expected : Read::other;
            return selector == Read::expected ? reader.readText(envelope.selector) : reader.readValue(other, 1);
        }
        if (key == kValue) {
            value = true;
            return reader.readValue(envelope.value, 1);
        }
        unknownKey = true;
        return false;
    });
    if (unknownKey) {
        return std::unexpected(FrameError{"envelope is not a map of four entries"});
    }
    if (!read || !reader.expectEnd()) {
        return std::unexpected(FrameError{reader.errorMessage()});
    }
    // Unknown keys were refused above, so passing this means the map has exactly these four keys,
    // repeats aside.
    if (id == Read::absent || kind == Read::absent || selector == Read::absent || !value) {
        return std::unexpected(FrameError{"envelope lacks a key"});
    }
    // kindText may still hold the text of an earlier, replaced entry, so it means something only
    // once this check has passed.
    if (kind != Read::expected) {
        return std::unexpected(FrameError{"envelope kind is not a text"});
    }
    if (kindText == "call") {
        envelope.kind = Envelope::Kind::call;
    } else if (kindText == "reply") {
        envelope.kind = Envelope::Kind::reply;
    } else if (kindText == "error") {
        envelope.kind = Envelope::Kind::error;
    } else {
        return std::unexpected(FrameError{"unknown envelope kind"});
    }
    // number, too, may be left from a replaced entry, so id is tested with it. Past this check the
    // cast below keeps the value.
    if (id != Read::expected || number < 0) {
        return std::unexpected(FrameError{"envelope id is not a non-negative integer"});
    }
    envelope.id = static_cast<std::uint64_t>(number);
    if (selector != Read::expected) {
        return std::unexpected(FrameError{"envelope selector is not a text"});
    }
    return envelope;
}

} // namespace quenlith::platform::xpc
