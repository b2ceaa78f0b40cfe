#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlith::policy::detail {

// Whether a text that may be unknown is known and exactly `expected`; an unknown text matches nothing.
inline bool equals(const std::optional<std::string>& value, std::string_view expected) {
    return value && *value == expected;
}

} // namespace quenlith::policy::detail
