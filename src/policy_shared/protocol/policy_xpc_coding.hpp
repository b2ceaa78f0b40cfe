#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/keyed_archiver.hpp"

namespace quenlith::policy {

// The bounded reads with which every message class decodes texts and lists. Each answers no value
// when the key is absent, holds another kind, or exceeds its bound; all bounds are inclusive and
// texts are measured in UTF-8 bytes.
namespace PolicyXPCCoding {

inline constexpr std::size_t maximumStringBytes = 65536;
inline constexpr std::size_t maximumStringListElements = 512;
inline constexpr std::size_t maximumStringListElementBytes = 4096;
inline constexpr std::size_t maximumNumberListElements = 32;
inline constexpr std::size_t maximumObjectListElements = 512;

// A text of at most 65536 bytes.
std::optional<std::string> string(const platform::xpc::KeyedUnarchiver& coder, std::string_view key);

// The texts under each of `keys`, read as `string` reads one, in the keys' order; no value when any
// of them has none.
template <std::size_t N>
std::optional<std::array<std::string, N>> requiredStrings(const platform::xpc::KeyedUnarchiver& coder,
                                                          const std::string_view (&keys)[N]) {
    std::array<std::string, N> texts;
    for (std::size_t i = 0; i < N; ++i) {
        auto text = string(coder, keys[i]);
        if (!text) {
            return std::nullopt;
        }
        texts[i] = std::move(*text);
    }
    return texts;
}

// An array of at most 512 texts of at most 4096 bytes each.
std::optional<std::vector<std::string>> strings(const platform::xpc::KeyedUnarchiver& coder, std::string_view key);

// An array of at most 32 numbers.
std::optional<std::vector<std::int64_t>> numbers(const platform::xpc::KeyedUnarchiver& coder, std::string_view key);

// An array of at most 512 archived objects of exactly T's class, each of which T's decoding accepts.
template <platform::xpc::Archivable T>
std::optional<std::vector<T>> objects(const platform::xpc::KeyedUnarchiver& coder, std::string_view key) {
    const auto elements = coder.nestedObjectArrayForKey(key, T::className);
    if (!elements || elements->size() > maximumObjectListElements) {
        return std::nullopt;
    }
    std::vector<T> decoded;
    decoded.reserve(elements->size());
    for (const auto& element : *elements) {
        auto object = T::decode(element);
        if (!object) {
            return std::nullopt;
        }
        decoded.push_back(std::move(*object));
    }
    return decoded;
}

} // namespace PolicyXPCCoding
} // namespace quenlith::policy
