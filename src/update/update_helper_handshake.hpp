#pragma once

#include <cstdint>
#include <string>

namespace quenlith::update {

// What a started update helper in its in-place apply mode declared: ready, or why not.
struct QuenlithUpdateHelperHandshakeResult {
    bool ready = false;
    std::string diagnostic; // empty when ready
    friend bool operator==(const QuenlithUpdateHelperHandshakeResult&, const QuenlithUpdateHelperHandshakeResult&) = default;
};

inline constexpr std::int32_t kDefaultHandshakeTimeoutMilliseconds = 900000;

// Watches the reading ends of the helper's standard output and standard error until it declares
// itself: exactly "READY\n" as the first data on standard output is ready; anything on standard error
// is a refusal (that text); other first data on standard output is an invalid response (that text);
// both pipes closed without either is an early exit; the time limit passing is no response. Blocks the
// calling thread. The descriptors stay open.
QuenlithUpdateHelperHandshakeResult awaitQuenlithUpdateHelperHandshake(
    int standardOutput, int standardError, std::int32_t timeoutMilliseconds = kDefaultHandshakeTimeoutMilliseconds);

} // namespace quenlith::update
