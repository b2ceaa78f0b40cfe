/*
 * Turns the text of environment variables into bounded engine settings, and derives the context
 * size and GPU layer count from them. The readers share one strict integer parser and answer bad
 * text with a default, so a mistyped variable does not stop a load.
 */
#include "model/wrapper/engine_settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quenlith::model {

std::optional<std::int64_t> strictDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulated as a negative number so that the most negative value fits.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. At -922337203685477580 a
        // further 8 still fits and gives exactly the minimum, while a 9 is refused.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so its digits are accepted only with a minus
        // sign.
        if (value == std::numeric_limits<std::int64_t>::min()) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

int gpuPercentFromEnvironment(std::optional<std::string_view> value) {
    if (!value) {
        return 100;
    }
    const auto parsed = strictDecimal(*value);
    if (!parsed) {
        return 100;
    }
    return *parsed >= 1 ? 100 : 40;
}

std::int32_t threadsFromEnvironment(std::optional<std::string_view> value) {
    const auto parsed = value ? strictDecimal(*value) : std::nullopt;
    if (!parsed || *parsed <= 0 || *parsed > std::numeric_limits<std::int32_t>::max()) {
        return 0;
    }
    return static_cast<std::int32_t>(*parsed);
}

std::int32_t imageTokenBudgetFromEnvironment(std::optional<std::string_view> value) {
    const auto parsed = value ? strictDecimal(*value) : std::nullopt;
    // Clamped in 64 bits before narrowing, so a huge value becomes 2048 instead of wrapping.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(parsed.value_or(768), 64, 2048));
}

std::int32_t contextSizeForImageBudget(std::int32_t budget) {
    // A budget of 768 gives 29440, already a multiple of 256; 800 gives 29472, rounded up to
    // 29696.
    return (budget + 28672 + 255) / 256 * 256;
}

std::int32_t gpuLayersForPercent(int percent, int layers) {
    if (percent >= 100) {
        return 999;
    }
    if (percent < 1) {
        return 0;
    }
    const int total = layers > 0 ? layers : 36;
    // A share of 40 with 36 layers is 14.4, so 14 layers.
    return static_cast<std::int32_t>(std::lround(percent / 100.0 * total));
}

} // namespace quenlith::model
