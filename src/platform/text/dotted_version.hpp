#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace quenlith::platform::text {

// The numbers of a dotted version ("1.38.0" is 1, 38, 0): the text split at every "." with empty
// pieces kept; none unless there are 1 to `maximumPieces` pieces, each of ASCII digits only and
// within a signed 64-bit integer. Leading zeros are allowed ("1.05" is 1, 5).
std::optional<std::vector<std::int64_t>> parseDottedVersion(
    std::string_view text, std::size_t maximumPieces = std::numeric_limits<std::size_t>::max());

} // namespace quenlith::platform::text
