#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/json/value.hpp"

namespace quenlith::platform::json {

// Reads a JSON number as the integer type T only when its value fits T exactly, the way a structured
// decoder does: a floating number counts when it is integral (1.0 reads as 1, 1.5 does not); booleans
// are never numbers. A value out of T's range answers no value instead of wrapping.
template <std::integral T>
    requires(!std::same_as<T, bool>)
std::optional<T> exactInteger(const Value& v) {
    using Limits = std::numeric_limits<T>;
    switch (v.type()) {
    case Value::value_t::number_integer: {
        const std::int64_t x = v.get<std::int64_t>();
        if constexpr (std::is_signed_v<T>) {
            if (x < static_cast<std::int64_t>(Limits::min()) || x > static_cast<std::int64_t>(Limits::max())) {
                return std::nullopt;
            }
        } else {
            if (x < 0 || static_cast<std::uint64_t>(x) > static_cast<std::uint64_t>(Limits::max())) {
                return std::nullopt;
            }
        }
        return static_cast<T>(x);
    }
    case Value::value_t::number_unsigned: {
        const std::uint64_t x = v.get<std::uint64_t>();
        if (x > static_cast<std::uint64_t>(Limits::max())) {
            return std::nullopt;
        }
        return static_cast<T>(x);
    }
    case Value::value_t::number_float: {
        const double d = v.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d) {
            return std::nullopt;
        }
        // Compare against the range in long double so 2^63 and 2^64 are judged exactly.
        const long double ld = d;
        if (ld < static_cast<long double>(Limits::min()) || ld > static_cast<long double>(Limits::max())) {
            return std::nullopt;
        }
        return static_cast<T>(ld);
    }
    default:
        return std::nullopt;
    }
}

} // namespace quenlith::platform::json
