#include "platform/xpc/frame.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/json/integers.hpp"

namespace quenlith::platform::xpc {
namespace {

constexpr std::string_view kKind = "kind";
constexpr std::string_view kId = "id";
constexpr std::string_view kSelector = "selector";
constexpr std::string_view kValue = "value";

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
    const auto type = static_cast<std::uint8_t>(major << 5);
    int bytes = 0;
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
    const std::size_t payload = frame.size() - kFrameHeaderBytes;
    if (payload > kMaximumFramePayload) {
        return std::unexpected(FrameError{"frame of " + std::to_string(payload) + " bytes exceeds the limit"});
    }
    putFrameHeader(std::span<std::uint8_t, kFrameHeaderBytes>(frame.data(), kFrameHeaderBytes),
                   static_cast<std::uint32_t>(payload));
    return frame;
}

std::expected<Envelope, FrameError> decodeEnvelope(std::span<const std::uint8_t> payload) {
    auto decoded = decodeCBOR(payload);
    if (!decoded) {
        return std::unexpected(FrameError{decoded.error().message});
    }
    ArchiveValue& map = *decoded;
    if (!map.is_object() || map.size() != 4) {
        return std::unexpected(FrameError{"envelope is not a map of four entries"});
    }
    const auto kind = map.find(kKind);
    const auto id = map.find(kId);
    const auto selector = map.find(kSelector);
    const auto value = map.find(kValue);
    if (kind == map.end() || id == map.end() || selector == map.end() || value == map.end()) {
        return std::unexpected(FrameError{"envelope lacks a key"});
    }
    Envelope envelope;
    if (!kind->is_string()) {
        return std::unexpected(FrameError{"envelope kind is not a text"});
    }
    const auto& kindText = kind->get_ref<const std::string&>();
    if (kindText == "call") {
        envelope.kind = Envelope::Kind::call;
    } else if (kindText == "reply") {
        envelope.kind = Envelope::Kind::reply;
    } else if (kindText == "error") {
        envelope.kind = Envelope::Kind::error;
    } else {
        return std::unexpected(FrameError{"unknown envelope kind"});
    }
    const auto number = json::exactInteger<std::int64_t>(*id);
    if (!number || *number < 0 || id->is_number_float()) {
        return std::unexpected(FrameError{"envelope id is not a non-negative integer"});
    }
    envelope.id = static_cast<std::uint64_t>(*number);
    if (!selector->is_string()) {
        return std::unexpected(FrameError{"envelope selector is not a text"});
    }
    envelope.selector = std::move(selector->get_ref<std::string&>());
    envelope.value = std::move(*value);
    return envelope;
}

} // namespace quenlith::platform::xpc
