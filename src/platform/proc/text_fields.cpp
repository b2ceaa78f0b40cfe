/*
 * Splits a line by moving the caller's view forward without copying, so each field points into the
 * original text and is valid only as long as that text is.
 */
#include "platform/proc/text_fields.hpp"

namespace quenlith::platform::proc {

std::string_view nextField(std::string_view& line) { return nextField(line, " "); }

std::string_view nextField(std::string_view& line, std::string_view separators) {
    const auto start = line.find_first_not_of(separators);
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const auto stop = line.find_first_of(separators);
    const std::string_view field = line.substr(0, stop);
    // The separator stays in front; the next call skips it.
    line = stop == std::string_view::npos ? std::string_view{} : line.substr(stop);
    return field;
}

} // namespace quenlith::platform::proc
