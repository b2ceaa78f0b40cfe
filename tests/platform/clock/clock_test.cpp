/*
 * Checks the kernel-backed clock, the conversion of its readings to nanoseconds, the value that
 * identifies a boot, and the fake clock that other code can drive by hand. Real clocks have no
 * fixed expected values, so they are checked by order: a reading taken between two others must lie
 * between them. The fake clock is stepped through waking time, sleep and a reboot, and its exact
 * values are compared after each step.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <fstream>
#include <regex>

#include "platform/clock/boot_clock.hpp"
#include "platform/clock/clock.hpp"
#include "support/temp_root.hpp"

namespace c = quenlith::platform::clock;
using namespace std::chrono_literals;

TEST(SystemClock, ReadsTheKernelClocks) {
    c::SystemClock clock;
    // The order of these reads matters: uptime1 is taken before the continuous reading and is the
    // one compared with it, as uptime2 may already be later.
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
    // Five seconds leave room for a slow machine or a small clock step between the two reads.
    EXPECT_LT(std::llabs(reference - wall), 5'000'000'000LL);
}

// The update helper's copy refused a reading that overflows, the daemon's only a negative one, and the
// start identities' not even a failed read: every reader now refuses all three.
TEST(BootClock, ReadingsToNanoseconds) {
    // The division gives 18446744073 whole seconds and leaves 709551615 nanoseconds before 64 bits
    // overflow. That second therefore fits with 0 nanoseconds but not with 999999999.
    constexpr auto largestSeconds = static_cast<time_t>(std::numeric_limits<std::uint64_t>::max() / 1'000'000'000);
    const struct {
        const char* name;
        timespec reading;
        std::optional<std::uint64_t> nanoseconds;
    } cases[] = {
        {"zero", {0, 0}, 0},
        {"seconds and nanoseconds", {12, 345}, 12'000'000'345},
        {"last nanosecond of a second", {1, 999'999'999}, 1'999'999'999},
        {"the last whole second that fits", {largestSeconds, 0}, std::uint64_t(largestSeconds) * 1'000'000'000},
        {"seconds that fit, nanoseconds that do not", {largestSeconds, 999'999'999}, std::nullopt},
        {"seconds that do not fit", {largestSeconds + 1, 0}, std::nullopt},
        {"negative seconds", {-1, 0}, std::nullopt},
        {"negative nanoseconds", {1, -1}, std::nullopt},
        {"a whole second of nanoseconds", {1, 1'000'000'000}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The loop variable c does not hide the namespace alias c, because a name before :: is
        // looked up among namespaces and types, not variables.
        EXPECT_EQ(c::nanosecondsOf(c.reading), c.nanoseconds) << c.name;
    }

    // The real clock reads, moves forward, and is what the system clock's continuous time reports.
    const auto first = c::bootNanoseconds();
    // Read between the two direct readings, so both comparisons below hold only if the two sources
    // share one time base.
    const auto continuous = c::SystemClock().continuousNanoseconds();
    const auto second = c::bootNanoseconds();
    ASSERT_TRUE(first && continuous && second);
    EXPECT_LE(*first, *continuous);
    EXPECT_LE(*continuous, *second);
}

TEST(SystemClock, BootSessionValueIsTheKernelBootId) {
    c::SystemClock clock;
    const auto value = clock.bootSessionValue();
    ASSERT_TRUE(value.has_value());
    // regex_match must cover the whole string, so a newline left over from the kernel's file would
    // fail here, as would capital letters.
    EXPECT_TRUE(std::regex_match(*value, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << *value;
    EXPECT_EQ(clock.bootSessionValue(), value); // one boot, one value
    EXPECT_EQ(c::systemClock()->bootSessionValue(), value);
}

TEST(SystemClock, BootSessionValueFromAnotherFile) {
    quenlith::testing::TempRoot root;
    const auto file = root.path() / "boot_id";
    {
        // The inner scope closes the stream, so the text is on disk before the clock reads it.
        std::ofstream out(file);
        out << "ABC\n";
    }
    EXPECT_EQ(c::SystemClock(file).bootSessionValue(), "ABC");
    {
        // Opening with trunc and writing nothing leaves an empty file. That gives an empty value,
        // which is distinct from the missing file below, which gives none.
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

    // Waking time moves the three clocks together: 1'000 + 2'000'000'000 nanoseconds, 10 + 2
    // seconds, 5 + 2 seconds.
    clock.advance(2s);
    EXPECT_EQ(clock.continuousNanoseconds(), 2'000'001'000u);
    EXPECT_DOUBLE_EQ(clock.awakeUptimeSeconds(), 12.0);
    EXPECT_EQ(clock.wallNanoseconds(), 7'000'000'000);

    // Sleep moves the continuous and wall clocks by three seconds and leaves awake uptime at 12.
    clock.sleep(3s);
    EXPECT_EQ(clock.continuousNanoseconds(), 5'000'001'000u);
    EXPECT_DOUBLE_EQ(clock.awakeUptimeSeconds(), 12.0);
    EXPECT_EQ(clock.wallNanoseconds(), 10'000'000'000);

    const auto before = clock.bootSessionValue();
    // The two clocks that count from boot start again at zero, while the wall clock goes on by the
    // 60 seconds given: 10 + 60 = 70.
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
