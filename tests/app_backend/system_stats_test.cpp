/*
 * Checks how readings of uptime, processor time, tick counters, memory and graphics load become
 * the figures of a snapshot. SystemStats keeps the previous reading between calls, so the steps of
 * the first test form one sequence and their order matters. The last test takes its reading from
 * the running machine through KernelLoadSource.
 */
#include <gtest/gtest.h>

#include "app_backend/system_stats.hpp"

namespace quenlith::app {
namespace {

using platform::json::Value;
using Ticks = std::array<std::uint32_t, 4>;

// A reading with fixed memory figures, 512 MiB and a footprint of 256 MiB. By default the host's
// ticks are absent and no graphics load is listed, which the answers show as -1.
SystemReadings at(double uptime, double cpu, std::optional<Ticks> ticks = std::nullopt, std::vector<double> gpu = {}) {
    return SystemReadings{uptime, cpu, 512 * 1048576ull, 256 * 1048576ull, ticks, std::move(gpu)};
}

TEST(SystemStatsTest, RatesOverTheIntervalSinceThePreviousSnapshot) {
    struct Step {
        const char* name;
        SystemReadings readings;
        double app;
        double system;
        double gpu;
    };
    const std::uint32_t nearWrap = 0xFFFFFFF0u;
    // From the first step to the second, 6 s of processor time in 2 s give 300, not divided by the
    // 8 processors. Ticks grow by 30, 50 and 20; the third is idle, so 80 of 100 are busy. The
    // fourth step gives 50 only because the zero interval before it stored 17: counted from 16,
    // 1.5 s in 1 s would be 150.
    const std::vector<Step> steps = {
        {"first call", at(100, 10, Ticks{100, 100, 100, 0}), 0, -1, -1},
        {"three processors for 2 s", at(102, 16, Ticks{130, 150, 120, 0}, {30, 55}), 300, 80, 55},
        {"zero interval", at(102, 17, Ticks{130, 150, 120, 0}, {12.5}), 0, 0, 12.5},
        {"readings still advanced", at(103, 17.5, Ticks{nearWrap, 150, 120, 0}), 50, 100, -1},
        // user wrapped past 2^32: 0xFFFFFFF0 -> 0x10 is 32 ticks; idle 32 ticks.
        {"wrapped counter", at(104, 17.5, Ticks{0x10, 150, 152, 0}), 0, 50, -1},
        {"host reading fails", at(105, 17.5), 0, -1, -1},
        {"previous ticks kept across a failure", at(106, 17.5, Ticks{0x10 + 10, 150, 152, 10}), 0, 100, -1},
        {"cpu time went down", at(107, 1), 0, -1, -1},
    };
    // One object for all steps. After the failed host reading, the next step is measured against
    // {0x10, 150, 152, 0}: 10 + 10 busy ticks and no idle ones, hence 100.
    SystemStats stats(8, 16.0 * 1073741824);
    for (const auto& step : steps) {
        const auto answer = stats.snapshot(step.readings);
        EXPECT_DOUBLE_EQ(answer["cpu_app_pct"].get<double>(), step.app) << step.name;
        EXPECT_DOUBLE_EQ(answer["cpu_system_pct"].get<double>(), step.system) << step.name;
        EXPECT_DOUBLE_EQ(answer["gpu_pct"].get<double>(), step.gpu) << step.name;
        EXPECT_EQ(answer.size(), 8u) << step.name;
    }
}

TEST(SystemStatsTest, MemoryFigures) {
    SystemStats stats(4, 1024.0 * 1048576);
    auto answer = stats.snapshot(at(1, 0));
    EXPECT_EQ(answer["cpu_cores"], 4);
    EXPECT_DOUBLE_EQ(answer["ram_app_mb"].get<double>(), 512);
    EXPECT_DOUBLE_EQ(answer["ram_footprint_mb"].get<double>(), 256);
    EXPECT_DOUBLE_EQ(answer["ram_total_mb"].get<double>(), 1024);
    EXPECT_DOUBLE_EQ(answer["ram_app_pct"].get<double>(), 50);

    SystemStats unknownTotal(1, 0);
    auto readings = at(1, 0);
    readings.footprintBytes.reset();
    answer = unknownTotal.snapshot(readings);
    // A total of 0 must not become a divisor; the share is then the integer 0.
    EXPECT_EQ(answer["ram_app_pct"], Value(0));
    EXPECT_TRUE(answer["ram_app_pct"].is_number_integer());
    EXPECT_DOUBLE_EQ(answer["ram_footprint_mb"].get<double>(), 0);
}

} // namespace
} // namespace quenlith::app

namespace quenlith::app {
namespace {

TEST(SystemStatsTest, ARealReadingHasAllEightKeysAndBothRoutesAnswerIt) {
    SystemStats stats(std::make_shared<platform::proc::KernelLoadSource>());
    const auto answer = stats.snapshot();
    for (const char* key : {"cpu_app_pct", "cpu_system_pct", "cpu_cores", "ram_app_mb", "ram_footprint_mb", "ram_total_mb",
                            "ram_app_pct", "gpu_pct"}) {
        // contains comes first, so that && stops before the const value is indexed by a key it
        // lacks.
        EXPECT_TRUE(answer.contains(key) && answer[key].is_number()) << key;
    }
    EXPECT_EQ(answer.size(), 8u);
    EXPECT_EQ(answer["cpu_system_pct"], -1.0); // the first call has no previous reading
    EXPECT_GT(answer["ram_app_mb"].get<double>(), 0);
}

} // namespace
} // namespace quenlith::app
