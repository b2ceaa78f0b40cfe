/*
 * Splits and converts in one pass, giving up at the first piece that does not qualify.
 */
#include "platform/text/dotted_version.hpp"

#include <charconv>

namespace quenlith::platform::text {

std::optional<std::vector<std::int64_t>> parseDottedVersion(std::string_view text, std::size_t maximumPieces) {
    std::vector<std::int64_t> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view piece = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        // The digit check comes before from_chars, which would accept a leading minus sign.
        if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos ||
            pieces.size() == maximumPieces) {
            return std::nullopt;
        }
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // A digits-only piece can still overflow: 9223372036854775808 is one too many.
        if (error != std::errc() || end != piece.data() + piece.size()) {
            return std::nullopt;
        }
        pieces.push_back(value);
        if (dot == std::string_view::npos) {
            return pieces;
        }
        // After a final dot, start equals the text's size, so "1." yields an empty piece and is
        // refused.
        start = dot + 1;
    }
}

} // namespace quenlith::platform::text
