/*
 * Reads seat0's seat file, takes the active uid from its text and, for the console user, also
 * requires that user's graphical domain to exist. A failure at any step gives no value, and one
 * malformed or repeated uid line discards the whole answer.
 */
#include "platform/session/console_user.hpp"

#include <fcntl.h>

#include <cstdint>
#include <string>

#include "platform/fs/io.hpp"
#include "platform/launch/domain_target.hpp"

namespace quenlith::platform::session {
namespace {

constexpr std::size_t kMaximumSeatFileBytes = 1u << 16;
constexpr std::string_view kActiveUID = "ACTIVE_UID=";

} // namespace

std::optional<uid_t> activeSeatUser(std::string_view text) {
    std::optional<uid_t> found;
    std::size_t start = 0;
    while (start < text.size()) {
        // A last line without a line break makes find return npos, which min turns into the text's
        // size.
        const auto end = std::min(text.find('\n', start), text.size());
        const auto line = text.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with(kActiveUID)) {
            continue;
        }
        const auto value = line.substr(kActiveUID.size());
        // Ten digits hold 4294967295 and cannot overflow the 64-bit sum below; 4294967296 has ten
        // as well, so the range check after the loop is still needed. A lone "0" passes.
        if (found || value.empty() || value.size() > 10 || (value.size() > 1 && value.front() == '0')) {
            return std::nullopt;
        }
        std::uint64_t uid = 0;
        for (char c : value) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            uid = uid * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (uid > UINT32_MAX) {
            return std::nullopt;
        }
        found = static_cast<uid_t>(uid);
    }
    return found;
}

std::optional<uid_t> seatUser(const layout::Layout& layout) {
    const auto seat = layout.resolve("/run/systemd/seats/seat0");
    auto text = fs::readFileAt(AT_FDCWD, seat.string(), kMaximumSeatFileBytes);
    if (!text) {
        return std::nullopt;
    }
    return activeSeatUser(*text);
}

std::optional<uid_t> consoleUser(const layout::Layout& layout) {
    const auto uid = seatUser(layout);
    if (!uid || !launch::guiDomainExists(layout, *uid)) {
        return std::nullopt;
    }
    return uid;
}

} // namespace quenlith::platform::session
