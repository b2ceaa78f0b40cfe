#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "platform/clock/clock.hpp"
#include "support/temp_root.hpp"

namespace c = quenlith::platform::clock;
using namespace std::chrono_literals;

TEST(SystemClock, ReadsTheKernelClocks) {
    c::SystemClock clock;
    const double uptime1 = clock.awakeUptimeSeconds();
    const auto continuous = clock.continuousNanoseconds();
    const double uptime2 = clock.awakeUptimeSeconds();
    ASSERT_TRUE(continuous.has_value());
    EXPECT_GT(uptime1, 0.0);
    EXPECT_LE(uptime1, uptime2);
    // The continuous clock counts suspended time too, so it is never behind awake uptime.
    EXPECT_GE(static_cast<double>(*continuous) / 1e9 + 1e-3, uptime1);

    const auto wall = clock.wallNanoseconds();
    const auto reference = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    EXPECT_LT(std::llabs(reference - wall), 5'000'000'000LL);
}

TEST(SystemClock, BootSessionValueIsTheKernelBootId) {
    c::SystemClock clock;
    const auto value = clock.bootSessionValue();
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(std::regex_match(*value, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << *value;
    EXPECT_EQ(clock.bootSessionValue(), value); // one boot, one value
    EXPECT_EQ(c::systemClock()->bootSessionValue(), value);
}

TEST(SystemClock, BootSessionValueFromAnotherFile) {
    quenlith::testing::TempRoot root;
    const auto file = root.path() / "boot_id";
    {
        std::ofstream out(file);
        out << "ABC\n";
    }
    EXPECT_EQ(c::SystemClock(file).bootSessionValue(), "ABC");
    {
        std::ofstream out(file, std::ios::trunc);
    }
    EXPECT_EQ(c::SystemClock(file).bootSessionValue(), "");
    EXPECT_FALSE(c::SystemClock(root.path() / "missing").bootSessionValue().has_value());
}

TEST(FakeClock, AwakeSleepAndReboot) {
    c::FakeClock clock;
    clock.setContinuousNanoseconds(1'000);
    clock.setAwakeUptimeSeconds(10.0);
    clock.setWallNanoseconds(5'000'000'000);

    clock.advance(2s);
    EXPECT_EQ(clock.continuousNanoseconds(), 2'000'001'000u);
    EXPECT_DOUBLE_EQ(clock.awakeUptimeSeconds(), 12.0);
    EXPECT_EQ(clock.wallNanoseconds(), 7'000'000'000);

    clock.sleep(3s);
    EXPECT_EQ(clock.continuousNanoseconds(), 5'000'001'000u);
    EXPECT_DOUBLE_EQ(clock.awakeUptimeSeconds(), 12.0);
    EXPECT_EQ(clock.wallNanoseconds(), 10'000'000'000);

    const auto before = clock.bootSessionValue();
    clock.reboot("11111111-2222-4333-8444-555555555555", 60s);
    EXPECT_NE(clock.bootSessionValue(), before);
    EXPECT_EQ(clock.bootSessionValue(), "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(clock.continuousNanoseconds(), 0u);
    EXPECT_DOUBLE_EQ(clock.awakeUptimeSeconds(), 0.0);
    EXPECT_EQ(clock.wallNanoseconds(), 70'000'000'000);

    clock.setContinuousNanoseconds(std::nullopt);
    clock.advance(1s); // an unreadable continuous clock stays unreadable
    EXPECT_FALSE(clock.continuousNanoseconds().has_value());
    clock.setBootSessionValue(std::nullopt);
    EXPECT_FALSE(clock.bootSessionValue().has_value());
}
