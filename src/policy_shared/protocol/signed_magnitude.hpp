#pragma once

#include <cstdint>

namespace quenlith::policy {

// The magnitude of a signed 64-bit number as unsigned: -5 gives 5, and the most negative number
// gives 2^63 instead of overflowing.
constexpr std::uint64_t signedMagnitude(std::int64_t value) {
    const auto bits = static_cast<std::uint64_t>(value);
    return value < 0 ? ~bits + 1 : bits;
}

} // namespace quenlith::policy
