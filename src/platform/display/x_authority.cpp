/*
 * Walks the entries from the front, cutting each into its length-prefixed fields, and answers the
 * first one whose method and display number fit; a cut-off entry ends the search with none.
 */
#include "platform/display/x_authority.hpp"

#include <cstdint>
#include <string>

namespace quenlith::platform::display {
namespace {

constexpr std::size_t kMaximumEntries = 1024;
constexpr std::string_view kCookieMethod = "MIT-MAGIC-COOKIE-1";

// Reads one length-prefixed field at `at`, moving past it; none when the bytes end first.
std::optional<std::string_view> field(std::string_view file, std::size_t& at) {
    // `at` never exceeds the file's size, so this unsigned difference cannot wrap.
    if (file.size() - at < 2) {
        return std::nullopt;
    }
    // Bytes 0x01 0x02 give 258; the casts keep a byte of 0x80 or more from turning negative.
    const std::size_t length = (static_cast<std::uint8_t>(file[at]) << 8) | static_cast<std::uint8_t>(file[at + 1]);
    at += 2;
    if (file.size() - at < length) {
        return std::nullopt;
    }
    const auto value = file.substr(at, length);
    at += length;
    return value;
}

} // namespace

std::optional<XCredential> credentialForDisplay(std::string_view file, unsigned display) {
    const std::string number = std::to_string(display);
    std::size_t at = 0;
    for (std::size_t entry = 0; entry < kMaximumEntries && at < file.size(); ++entry) {
        if (file.size() - at < 2) {
            return std::nullopt;
        }
        at += 2; // the address family: the server checks the credential, whichever host it names
        const auto address = field(file, at);
        const auto displayNumber = address ? field(file, at) : std::nullopt;
        const auto name = displayNumber ? field(file, at) : std::nullopt;
        const auto data = name ? field(file, at) : std::nullopt;
        if (!data) {
            return std::nullopt;
        }
        // Compared as decimal text: display 0 matches "0", not "00". An entry with an empty number
        // that comes earlier wins over an exact one later.
        if (*name == kCookieMethod && (displayNumber->empty() || *displayNumber == number)) {
            return XCredential{std::string(*name), std::string(*data)};
        }
    }
    return std::nullopt;
}

} // namespace quenlith::platform::display
