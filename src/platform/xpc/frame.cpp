#include "platform/xpc/frame.hpp"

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
    ArchiveValue map = ArchiveValue::object();
    map[std::string(kKind)] = std::string(kindName(envelope.kind));
    map[std::string(kId)] = envelope.id;
    map[std::string(kSelector)] = envelope.selector;
    map[std::string(kValue)] = envelope.value;
    std::vector<std::uint8_t> frame(4);
    ArchiveValue::to_cbor(map, frame);
    const std::size_t payload = frame.size() - 4;
    if (payload > kMaximumFramePayload) {
        return std::unexpected(FrameError{"frame of " + std::to_string(payload) + " bytes exceeds the limit"});
    }
    for (int i = 0; i < 4; ++i) {
        frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((payload >> (8 * i)) & 0xff);
    }
    return frame;
}

std::expected<Envelope, FrameError> decodeEnvelope(std::span<const std::uint8_t> payload) {
    auto decoded = decodeCBOR(payload);
    if (!decoded) {
        return std::unexpected(FrameError{decoded.error().message});
    }
    const ArchiveValue& map = *decoded;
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
    envelope.selector = selector->get<std::string>();
    envelope.value = std::move(*value);
    return envelope;
}

void FrameReader::append(std::span<const std::uint8_t> bytes) {
    if (offset_ > 0 && offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<std::vector<std::uint8_t>>, FrameError> FrameReader::next() {
    const std::size_t available = buffer_.size() - offset_;
    if (available < 4) {
        return std::optional<std::vector<std::uint8_t>>{};
    }
    const std::uint8_t* p = buffer_.data() + offset_;
    const std::uint32_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    if (length == 0 || length > kMaximumFramePayload) {
        return std::unexpected(FrameError{"frame length " + std::to_string(length) + " refused"});
    }
    if (available < 4 + static_cast<std::size_t>(length)) {
        return std::optional<std::vector<std::uint8_t>>{};
    }
    std::vector<std::uint8_t> payload(p + 4, p + 4 + length);
    offset_ += 4 + length;
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    } else if (offset_ > (1u << 20)) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
    return std::optional<std::vector<std::uint8_t>>{std::move(payload)};
}

} // namespace quenlith::platform::xpc
