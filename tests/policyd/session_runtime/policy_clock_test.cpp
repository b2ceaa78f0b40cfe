/*
 * Tests how a stored session's remaining time is recovered from clock readings, and how those
 * readings are made. The arithmetic tests feed hand-built readings to PolicyClockArithmetic and
 * compare whole results. The source tests drive a fake clock through SystemPolicyClockSource and
 * then pass its readings to the same arithmetic, so sleep, power-off and a new boot are followed
 * from clock to remaining time. The last tests cover trusted time samples: how long one may be
 * projected forward, and when the local wall clock yields one at all.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <memory>

#include "fixtures.hpp"
#include "platform/clock/clock.hpp"
#include "policyd/session_runtime/policy_clock_arithmetic.hpp"
#include "policyd/session_runtime/policy_clock_source.hpp"

using namespace quenlith;
using namespace quenlith::policyd;
using namespace quenlith::policyd::testing;
using policy::PolicyTimeSource;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kStoredRemaining = 300'000;        // 5 minutes
constexpr std::uint64_t kCheckpoint = 10'000'000'000;      // 10 s of continuous time

// Builds a session last saved on kBootA with 5 minutes left at continuous time 10 s. Passing a
// finish instant makes it a timed session, whose remaining time after a reboot depends on UTC.
// Without one, a reboot leaves the stored remaining time as it is.
policy::PolicyActiveSession storedSession(std::optional<std::uint64_t> finishAtUTCMS = std::nullopt) {
    auto session = activeSession();
    session.remainingMS = kStoredRemaining;
    session.bootSessionID = kBootA;
    session.continuousCheckpointNS = kCheckpoint;
    if (finishAtUTCMS) {
        session.timing = policy::PolicySessionTiming{.finishAtUTCMS = *finishAtUTCMS};
    }
    return session;
}

// The defaults describe a reading with no awake time elapsed, the wall clock at kNowUTC and no
// trusted UTC. The time source is signedTime even when the trusted value is absent, so a row must
// not read anything into it unless it also passes a trusted time.
PolicyClockReading readingOf(std::optional<std::string> boot, std::optional<std::uint64_t> continuous,
                             std::uint64_t awakeElapsedMS = 0, std::uint64_t wall = kNowUTC,
                             std::optional<std::uint64_t> trusted = std::nullopt) {
    return PolicyClockReading{boot, continuous, awakeElapsedMS, wall, trusted, PolicyTimeSource::signedTime};
}

struct RestoreRow {
    const char* name;
    std::optional<std::uint64_t> finishAtUTCMS; // the session's timing, if any
    PolicyClockReading reading;
    // The two trailing flags are independent. The first is true when continuous time could not be
    // used, the second when the reading did not confirm the stored boot. A reboot with a working
    // continuous clock therefore gives false, true, while the same boot without that clock gives
    // true, false.
    PolicyClockCalculation expected;
};

} // namespace

TEST(PolicyClockArithmetic, RestoreTable) {
    const std::string upperA = "0F2D8C4E-6A1B-4C3D-9E8F-7A6B5C4D3E2F";
    // Rows fall into three groups. With an unknown boot or unusable continuous time on the same
    // boot, awake time is subtracted and the old checkpoint is kept: 300,000 - 2,500 = 297,500. On
    // the same boot, the continuous difference is subtracted and the checkpoint moves to the
    // reading. On another boot, a timed session gets the smaller of the stored time and the
    // distance to its finish, for example 600,000 - 540,000 = 60,000 with trusted UTC.
    const RestoreRow rows[] = {
        {"no boot id: awake time counts, boot unconfirmed", std::nullopt, readingOf(std::nullopt, 20'000'000'000, 2'500),
         {297'500, kBootA, kCheckpoint, true, true}},
        {"non-canonical boot id counts as none", std::nullopt, readingOf(upperA, 20'000'000'000, 2'500),
         {297'500, kBootA, kCheckpoint, true, true}},
        {"same boot, no continuous time", std::nullopt, readingOf(kBootA, std::nullopt, 1'000),
         {299'000, kBootA, kCheckpoint, true, false}},
        {"same boot, continuous clock behind the checkpoint", std::nullopt, readingOf(kBootA, 5'000'000'000, 700),
         {299'300, kBootA, kCheckpoint, true, false}},
        {"same boot, 1.5 ms later: 1 ms (truncated)", std::nullopt, readingOf(kBootA, kCheckpoint + 1'500'000, 99),
         {299'999, kBootA, kCheckpoint + 1'500'000, false, false}},
        {"same boot, at the checkpoint", std::nullopt, readingOf(kBootA, kCheckpoint),
         {kStoredRemaining, kBootA, kCheckpoint, false, false}},
        {"same boot, long past: saturates at 0", std::nullopt, readingOf(kBootA, kCheckpoint + 400'000'000'000),
         {0, kBootA, kCheckpoint + 400'000'000'000, false, false}},
        {"same boot, timing does not matter", kNowUTC - 1, readingOf(kBootA, kCheckpoint + 2'000'000'000),
         {298'000, kBootA, kCheckpoint + 2'000'000'000, false, false}},
        {"reboot, no timing: remaining time kept", std::nullopt, readingOf(kBootB, 3'000'000'000, 60'000),
         {kStoredRemaining, kBootB, 3'000'000'000, false, true}},
        {"reboot, no timing, no continuous time", std::nullopt, readingOf(kBootB, std::nullopt, 60'000),
         {kStoredRemaining, kBootB, 0, true, true}},
        {"reboot, finish instant passed", kNowUTC - 1, readingOf(kBootB, 3'000'000'000),
         {0, kBootB, 3'000'000'000, false, true}},
        {"reboot, finish instant is now", kNowUTC, readingOf(kBootB, 3'000'000'000),
         {0, kBootB, 3'000'000'000, false, true}},
        {"reboot, finish 2 min ahead", kNowUTC + 120'000, readingOf(kBootB, 3'000'000'000),
         {120'000, kBootB, 3'000'000'000, false, true}},
        {"reboot, finish 10 min ahead but 5 min stored", kNowUTC + 600'000, readingOf(kBootB, 3'000'000'000),
         {kStoredRemaining, kBootB, 3'000'000'000, false, true}},
        {"reboot, trusted UTC wins over the wall clock", kNowUTC + 600'000,
         readingOf(kBootB, 3'000'000'000, 0, kNowUTC, kNowUTC + 540'000), {60'000, kBootB, 3'000'000'000, false, true}},
        {"reboot, wall clock far behind never adds time", kNowUTC, readingOf(kBootB, std::nullopt, 0, 0),
         {kStoredRemaining, kBootB, 0, true, true}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The whole calculation is compared, so a wrong checkpoint or flag fails the row even when
        // the remaining time is right. In the 1.5 ms row the checkpoint takes the full nanosecond
        // value although only 1 ms is charged.
        EXPECT_EQ(PolicyClockArithmetic::restore(storedSession(row.finishAtUTCMS), row.reading), row.expected);
    }
}

TEST(PolicyClockArithmetic, SaturationAndDisplaySeconds) {
    EXPECT_EQ(PolicyClockArithmetic::saturatingSubtract(5, 3), 2u);
    EXPECT_EQ(PolicyClockArithmetic::saturatingSubtract(3, 5), 0u);
    EXPECT_EQ(PolicyClockArithmetic::saturatingSubtract(0, std::numeric_limits<std::uint64_t>::max()), 0u);
    // Display seconds round up, so 1 ms still shows as 1 and only 0 shows as 0. The largest input
    // guards against rounding by adding 999 first: that sum would wrap around to 998 and give 0
    // instead of maximum / 1000 + 1.
    const std::pair<std::uint64_t, std::uint64_t> display[] = {
        {0, 0}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {60'000, 60},
        {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max() / 1000 + 1}};
    for (const auto& [ms, seconds] : display) {
        EXPECT_EQ(PolicyClockArithmetic::displaySeconds(ms), seconds) << ms;
    }
}

TEST(PolicyClockArithmetic, WholeMillisecondsOfASpan) {
    constexpr auto maximum = std::numeric_limits<std::uint64_t>::max();
    // Fractions of a millisecond are cut off: 0.0009 s is 0.9 ms and gives 0, and 1.0019 s gives
    // 1,001. Negative and NaN spans count as 0, and spans too large for 64 bits saturate. These
    // cases must be sorted out before any conversion, because casting an out-of-range double to an
    // integer is undefined in C++.
    const std::pair<double, std::uint64_t> spans[] = {
        {0.0, 0},         {-1.5, 0},    {std::numeric_limits<double>::quiet_NaN(), 0},
        {0.0009, 0},      {2.5, 2'500}, {1.0019, 1'001},
        {1e300, maximum}, {std::numeric_limits<double>::infinity(), maximum}};
    for (const auto& [seconds, milliseconds] : spans) {
        EXPECT_EQ(PolicyClockArithmetic::wholeMilliseconds(seconds), milliseconds) << seconds;
    }
}

// Checks the rules that turn a raw boot session value into a canonical id or nothing. The size
// limit counts the terminator and applies before the content is looked at, which is why two values
// with the same valid id at the front end up on different sides of it.
TEST(SystemPolicyClockSource, BootSessionValueRules) {
    const std::string lower = kBootA;
    const std::string upper = "0F2D8C4E-6A1B-4C3D-9E8F-7A6B5C4D3E2F";
    // The length is given explicitly because std::string built from the literal "\0" would stop at
    // the NUL and be empty. The result is a 36-character id, one NUL, then filler up to 127
    // characters.
    std::string padded127 = lower + std::string(1, '\0');
    padded127.resize(127, 'x'); // 128 bytes with the terminator: the largest accepted value
    std::string padded128 = padded127 + "x"; // 129 bytes with the terminator
    const std::pair<std::optional<std::string>, std::optional<std::string>> rows[] = {
        {std::nullopt, std::nullopt},
        {std::string(), std::nullopt},       // 1 byte with the terminator
        {"a", std::nullopt},                 // 2 bytes, not a UUID
        {lower, lower},
        {upper, lower},                      // lowercased first
        {padded127, lower},                  // read up to its first NUL
        {padded128, std::nullopt},           // too large, whatever it holds
        {lower + " ", std::nullopt},
        {lower.substr(1), std::nullopt},
    };
    for (const auto& [raw, expected] : rows) {
        // Only the size of a failing value is printed, since the padded rows contain a NUL and
        // long filler that would make the message hard to read.
        EXPECT_EQ(SystemPolicyClockSource::bootSessionID(raw), expected)
            << (raw ? "size " + std::to_string(raw->size()) : "none");
    }
}

TEST(SystemPolicyClockSource, ReadingsFromTheClocks) {
    auto clock = std::make_shared<platform::clock::FakeClock>();
    clock->setAwakeUptimeSeconds(10.0);
    clock->setContinuousNanoseconds(42'000'000'000);
    clock->setBootSessionValue("0F2D8C4E-6A1B-4C3D-9E8F-7A6B5C4D3E2F\n"); // a line break is not part of an id
    clock->setWallNanoseconds(1'999'999'999);
    // The source takes its first awake baseline here, so the uptime has to be set beforehand. The
    // next reading then measures 12.5006 - 10.0 = 2.5006 s, which becomes 2,500 ms.
    SystemPolicyClockSource source(clock);

    clock->setAwakeUptimeSeconds(12.5006);
    auto r = source.reading();
    EXPECT_EQ(r.bootSessionID, std::nullopt);
    EXPECT_EQ(r.continuousNowNS, 42'000'000'000u);
    EXPECT_EQ(r.awakeFallbackElapsedMS, 2'500u); // since creation, truncated
    EXPECT_EQ(r.wallUTCMS, 1'999u);              // truncated
    EXPECT_EQ(r.trustedUTCMS, std::nullopt);
    EXPECT_EQ(r.trustedTimeSource, PolicyTimeSource::signedTime);

    clock->setBootSessionValue("0F2D8C4E-6A1B-4C3D-9E8F-7A6B5C4D3E2F");
    r = source.reading();
    EXPECT_EQ(r.bootSessionID, kBootA);
    EXPECT_EQ(r.awakeFallbackElapsedMS, 0u); // nothing since the previous reading

    // A backwards step yields 0 but still moves the baseline to 5.0. That is why 6.0 gives 1,000
    // ms next; had the baseline stayed at 12.5006, that reading would give 0 as well.
    clock->setAwakeUptimeSeconds(5.0); // uptime going backwards counts as nothing
    EXPECT_EQ(source.reading().awakeFallbackElapsedMS, 0u);
    clock->setAwakeUptimeSeconds(6.0);
    EXPECT_EQ(source.reading().awakeFallbackElapsedMS, 1'000u);

    // The wall clock is signed nanoseconds while the reading is unsigned milliseconds, so a time
    // before 1970 is clamped to 0 instead of wrapping to a huge value. The upper end is held at
    // maximumWallUTCMS.
    clock->setWallNanoseconds(-5'000'000);
    EXPECT_EQ(source.reading().wallUTCMS, 0u);
    clock->setWallNanoseconds(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(source.reading().wallUTCMS, SystemPolicyClockSource::maximumWallUTCMS);
    clock->setContinuousNanoseconds(std::nullopt);
    EXPECT_EQ(source.reading().continuousNowNS, std::nullopt);
}

TEST(SystemPolicyClockSource, ReadingsAcrossASimulatedBoot) {
    auto clock = std::make_shared<platform::clock::FakeClock>();
    clock->setBootSessionValue(kBootA);
    clock->setContinuousNanoseconds(kCheckpoint);
    // kNowUTC is in milliseconds and the fake wall clock takes nanoseconds, hence the factor of
    // 1,000,000. Wall time and the sessions' finish instants must share this starting point for
    // the sums below to hold.
    clock->setWallNanoseconds(static_cast<std::int64_t>(kNowUTC) * 1'000'000);
    SystemPolicyClockSource source(clock);

    // Both sessions start with the same 5 minutes left; the timed one finishes exactly when they
    // run out. They are never updated in this test, so each restore starts again from the original
    // checkpoint.
    auto timed = storedSession(kNowUTC + kStoredRemaining);
    auto untimed = storedSession();

    // 90 s pass, 60 of them asleep: the continuous clock counts them all.
    clock->advance(30s);
    clock->sleep(60s);
    auto r = source.reading();
    // The awake fallback sees only the 30 s spent running. Restore still charges 90 s, because on
    // the same boot a usable continuous time takes precedence over the awake time.
    EXPECT_EQ(r.awakeFallbackElapsedMS, 30'000u);
    EXPECT_EQ(PolicyClockArithmetic::restore(untimed, r).remainingMS, kStoredRemaining - 90'000);
    EXPECT_EQ(PolicyClockArithmetic::restore(timed, r).remainingMS, kStoredRemaining - 90'000);

    // Off for a minute, then a new boot: the untimed session pauses, the timed one ran on.
    clock->reboot(kBootB, 60s);
    clock->advance(5s);
    r = source.reading();
    EXPECT_EQ(r.bootSessionID, kBootB);
    EXPECT_EQ(r.continuousNowNS, 5'000'000'000u);
    const auto untimedAfter = PolicyClockArithmetic::restore(untimed, r);
    // The untimed session gets its full stored 5 minutes back, including the 90 s from before the
    // reboot, because no checkpoint was saved in between. The timed one is measured against UTC:
    // 90 + 60 + 5 = 155 s have gone by, leaving 145,000 ms.
    EXPECT_EQ(untimedAfter, (PolicyClockCalculation{kStoredRemaining, kBootB, 5'000'000'000, false, true}));
    const auto timedAfter = PolicyClockArithmetic::restore(timed, r);
    EXPECT_EQ(timedAfter, (PolicyClockCalculation{kStoredRemaining - 155'000, kBootB, 5'000'000'000, false, true}));
}

TEST(SystemPolicyClockSource, RealClocksOfThisMachine) {
    SystemPolicyClockSource source;
    const auto r = source.reading();
    // Reads the id directly from the system for comparison. Extraction with >> stops at
    // whitespace, so a line break at the end of the file does not become part of the expected
    // value.
    std::ifstream in(platform::clock::SystemClock::kBootIdPath);
    std::string bootId;
    in >> bootId;
    ASSERT_TRUE(r.bootSessionID.has_value());
    EXPECT_EQ(*r.bootSessionID, bootId);
    EXPECT_TRUE(r.continuousNowNS.has_value());
    EXPECT_GT(r.wallUTCMS, 1'577'836'800'000u); // after 2020
}

TEST(PolicyTrustedTimeSample, Projection) {
    // The sample ties a UTC instant to a boot and a continuous time. A projection adds the
    // continuous time elapsed since then, so it needs a reading from the same boot that is not
    // earlier than the sample. The default age limit is 30,000 ms inclusive, applied after
    // truncation, so 30,000.999999 ms still passes.
    const PolicyTrustedTimeSample sample{kNowUTC, kBootA, 5'000'000'000, 0, PolicyTimeSource::localClockFallback};
    const struct {
        const char* name;
        PolicyClockReading reading;
        std::optional<std::uint64_t> expected;
    } rows[] = {
        {"at the sample", readingOf(kBootA, 5'000'000'000), kNowUTC},
        {"exactly 30 000 ms old", readingOf(kBootA, 35'000'000'000), kNowUTC + 30'000},
        {"30 000.9 ms old (truncated)", readingOf(kBootA, 35'000'999'999), kNowUTC + 30'000},
        {"30 001 ms old", readingOf(kBootA, 35'001'000'000), std::nullopt},
        {"another boot", readingOf(kBootB, 6'000'000'000), std::nullopt},
        {"no boot id", readingOf(std::nullopt, 6'000'000'000), std::nullopt},
        {"no continuous time", readingOf(kBootA, std::nullopt), std::nullopt},
        {"continuous clock before the sample", readingOf(kBootA, 4'999'999'999), std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(sample.projectedUTC(row.reading), row.expected) << row.name;
    }
    // The second argument replaces the default age limit. The reading refused above at 30,001 ms
    // is accepted under a limit of 31,000.
    EXPECT_EQ(sample.projectedUTC(readingOf(kBootA, 35'001'000'000), 31'000), kNowUTC + 30'001);
    const PolicyTrustedTimeSample edge{std::numeric_limits<std::uint64_t>::max(), kBootA, 0, 0,
                                       PolicyTimeSource::signedTime};
    EXPECT_EQ(edge.projectedUTC(readingOf(kBootA, 0)), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(edge.projectedUTC(readingOf(kBootA, 1'000'000)), std::nullopt); // the sum overflows
}

namespace {

// Returns the same prepared reading on every call, so a fetch can be tested without any clock
// behind it.
class FixedClockSource final : public PolicyClockSource {
public:
    explicit FixedClockSource(PolicyClockReading r) : r_(std::move(r)) {}
    PolicyClockReading reading() override { return r_; }

private:
    PolicyClockReading r_;
};

} // namespace

TEST(LocalPolicyTimeSource, SamplesTheWallClockOrNothing) {
    // A sample needs a nonzero wall time, a continuous time and a canonical boot id together. Each
    // refused row spoils exactly one of them.
    const struct {
        const char* name;
        PolicyClockReading reading;
        bool sample;
    } rows[] = {
        {"complete reading", readingOf(kBootA, 7'000'000'000, 0, kNowUTC), true},
        {"wall clock 0", readingOf(kBootA, 7'000'000'000, 0, 0), false},
        {"no continuous time", readingOf(kBootA, std::nullopt, 0, kNowUTC), false},
        {"no boot id", readingOf(std::nullopt, 7'000'000'000, 0, kNowUTC), false},
        {"boot id not canonical", readingOf("not-a-uuid", 7'000'000'000, 0, kNowUTC), false},
    };
    LocalPolicyTimeSource source;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int calls = 0;
        std::optional<PolicyTrustedTimeSample> got;
        // The callback writes to locals of this loop pass by reference, which works only because
        // fetch calls it before returning. The count below would be 0 if the call were put off.
        source.fetch(std::make_shared<FixedClockSource>(row.reading), [&](std::optional<PolicyTrustedTimeSample> s) {
            ++calls;
            got = std::move(s);
        });
        EXPECT_EQ(calls, 1); // synchronously, exactly once
        if (row.sample) {
            EXPECT_EQ(got, (PolicyTrustedTimeSample{kNowUTC, kBootA, 7'000'000'000, 0,
                                                    PolicyTimeSource::localClockFallback}));
        } else {
            EXPECT_EQ(got, std::nullopt);
        }
    }
}
