/*
 * Decides from two pipes whether a started helper is ready or has refused. One deadline covers a
 * loop of poll, a bounded read of each reported pipe and a verdict; the loop goes round again
 * while neither pipe has given text and at least one is still open. The helper's own words become
 * the diagnostic only if they are valid UTF-8, otherwise a fixed sentence stands in.
 */
#include "update/update_helper_handshake.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <string_view>

namespace quenlith::update {
namespace {

// Longer than the six bytes of "READY\n", so that extra text is read too and fails the exact
// comparison.
constexpr std::size_t kStandardOutputLimit = 64;
constexpr std::size_t kStandardErrorLimit = 4096;

// One read of at most `limit` bytes; a read of nothing or an error gives no data.
std::string readUpTo(int fd, std::size_t limit) {
    std::string buffer(limit, '\0');
    const ssize_t n = ::read(fd, buffer.data(), limit);
    if (n <= 0) {
        return {};
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

bool isUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 could only start overlong forms, and F5 upwards would pass U+10FFFF, so none
        // of them counts as a lead byte.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            point = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            point = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            point = c & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            point = (point << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and points beyond Unicode are not UTF-8.
        if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10FFFF)) ||
            (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

QuenlithUpdateHelperHandshakeResult refused(std::string text, const char* fallback) {
    if (text.empty() || !isUTF8(text)) {
        return {false, fallback};
    }
    return {false, std::move(text)};
}

} // namespace

QuenlithUpdateHelperHandshakeResult awaitQuenlithUpdateHelperHandshake(int standardOutput, int standardError,
                                                                      std::int32_t timeoutMilliseconds) {
    pollfd entries[2] = {{standardOutput, POLLIN | POLLHUP, 0}, {standardError, POLLIN | POLLHUP, 0}};
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        // The cap keeps the difference within int for poll. With a limit of 900000 and 1500
        // elapsed, 898500 remain; a limit of zero or less ends before any poll.
        const std::int64_t capped = std::min<std::int64_t>(elapsed, std::numeric_limits<std::int32_t>::max());
        const std::int64_t remaining = static_cast<std::int64_t>(timeoutMilliseconds) - capped;
        if (remaining <= 0) {
            return {false, "the installed helper did not respond"};
        }
        entries[0].revents = 0;
        entries[1].revents = 0;
        const int count = ::poll(entries, 2, static_cast<int>(remaining));
        if (count < 0) {
            // The remaining time is worked out afresh after a signal, so interruptions do not
            // extend the limit.
            if (errno == EINTR) {
                continue;
            }
            return {false, "the installed helper handshake failed"};
        }
        if (count == 0) {
            continue;
        }
        std::string output;
        // A hang-up is read as well, because a closed pipe can still hold its last text.
        if (entries[0].fd >= 0 && (entries[0].revents & (POLLIN | POLLHUP)) != 0) {
            output = readUpTo(entries[0].fd, kStandardOutputLimit);
        }
        // Judged before the output, so error text wins even when READY arrived in the same round.
        if (entries[1].fd >= 0 && (entries[1].revents & (POLLIN | POLLHUP)) != 0) {
            std::string error = readUpTo(entries[1].fd, kStandardErrorLimit);
            if (!error.empty()) {
                return refused(std::move(error), "the installed helper rejected the update");
            }
        }
        if (!output.empty()) {
            if (output == "READY\n") {
                return {true, ""};
            }
            return refused(std::move(output), "the installed helper returned an invalid response");
        }
        // Reached only when neither pipe gave text. poll ignores a negative descriptor, whereas a
        // closed pipe left in place would wake it at once every time.
        for (auto& entry : entries) {
            if ((entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                entry.fd = -1;
            }
        }
        if (entries[0].fd < 0 && entries[1].fd < 0) {
            return {false, "the installed helper exited before it was ready"};
        }
    }
}

} // namespace quenlith::update
