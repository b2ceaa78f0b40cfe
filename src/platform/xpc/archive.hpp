#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/xpc/keyed_archiver.hpp"

namespace quenlith::platform::xpc {

// One value of a keyed archive, as it travels: a text, a signed 64-bit integer, a boolean, a data
// object (byte string), an array, null, or an archived object. An archived object is the map
// {"class": runtime class name, "keys": {key: value, ...}}; maps stand for nothing else.
using ArchiveValue = json::Value;

struct ArchiveError {
    std::string message;
    friend bool operator==(const ArchiveError&, const ArchiveError&) = default;
};

// How deep arrays and maps may nest in decoded CBOR. The messages of the system nest fewer than
// twelve levels (an envelope around a begin request around its lists); the bound keeps a hostile
// input from exhausting the stack of the recursive reader.
inline constexpr std::size_t kMaximumNestingDepth = 64;

// CBOR of a value (no tags, definite lengths).
std::vector<std::uint8_t> encodeCBOR(const ArchiveValue& value);

// Reads one CBOR item holding only the archive's value kinds: text (valid UTF-8), integers that fit
// signed 64 bits, booleans, null, byte strings, arrays and maps with text keys (a repeated key keeps
// its last value), in definite or indefinite lengths, nested at most kMaximumNestingDepth deep.
// Floating numbers, tags, undefined and simple values, larger integers, invalid UTF-8 and trailing
// bytes are refused.
std::expected<ArchiveValue, ArchiveError> decodeCBOR(std::span<const std::uint8_t> bytes);

// A new archived object of `className` with no keys yet, and an archiver that writes its keys.
ArchiveValue makeArchivedObject(std::string_view className);
KeyedArchiver keysArchiver(ArchiveValue& archivedObject);

// The runtime class name of an archived object, or no value when `value` is not an archived object.
std::optional<std::string> archivedClassName(const ArchiveValue& value);

// An unarchiver over `value` when it is an archived object of exactly `className`.
std::optional<KeyedUnarchiver> unarchiverForObject(const ArchiveValue& value, std::string_view className);

template <Archivable T>
ArchiveValue archive(const T& object) {
    ArchiveValue value = makeArchivedObject(T::className);
    KeyedArchiver archiver = keysArchiver(value);
    object.encode(archiver);
    return value;
}

// The object when `value` is an archived object of exactly T's class that T's decoding accepts.
template <Archivable T>
std::optional<T> unarchive(const ArchiveValue& value) {
    const auto unarchiver = unarchiverForObject(value, T::className);
    if (!unarchiver) {
        return std::nullopt;
    }
    return T::decode(*unarchiver);
}

template <Archivable T>
std::vector<std::uint8_t> archivedData(const T& object) {
    return encodeCBOR(archive(object));
}

template <Archivable T>
std::optional<T> unarchivedObject(std::span<const std::uint8_t> bytes) {
    const auto value = decodeCBOR(bytes);
    if (!value) {
        return std::nullopt;
    }
    return unarchive<T>(*value);
}

} // namespace quenlith::platform::xpc
