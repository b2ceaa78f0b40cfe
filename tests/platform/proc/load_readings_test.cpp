/*
 * Checks how a "cpu" line becomes four 32-bit tick counters, and that live kernel readings are
 * plausible.
 */
#include <gtest/gtest.h>

#include "platform/proc/load_readings.hpp"

namespace quenlith::platform::proc {
namespace {

TEST(LoadReadingsTest, StatLineGroupsTheCountersAndWrapsThem) {
    using Ticks = std::array<std::uint32_t, 4>;
    // The expected order is the first column (10), 30 + 6 + 7 + 8 = 51, 400 + 5 = 405, then the
    // second column (2). 4294967297 is 2^32 + 1, so it wraps to 1.
    const std::pair<std::string, std::optional<Ticks>> rows[] = {
        {"cpu  10 2 30 400 5 6 7 8 0 0", Ticks{10, 30 + 6 + 7 + 8, 405, 2}},
        {"cpu  4294967297 0 0 0 0 0 0 0", Ticks{1, 0, 0, 0}},
        {"cpu0 1 2 3 4 5 6 7 8", std::nullopt},
        {"cpu  1 2 3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, expected] : rows) {
        EXPECT_EQ(hostTicksFromStatLine(line), expected) << line;
    }
}

TEST(LoadReadingsTest, TheKernelsReadingsArePlausible) {
    KernelLoadSource source;
    const auto r = source.read();
    EXPECT_GT(r.uptimeSeconds, 0);
    EXPECT_GT(r.residentBytes, 0u);
    EXPECT_TRUE(r.hostTicks.has_value());
    EXPECT_GE(source.onlineCores(), 1);
    EXPECT_GT(source.totalMemoryBytes(), 0);
}

} // namespace
} // namespace quenlith::platform::proc
