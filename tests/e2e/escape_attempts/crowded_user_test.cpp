// A user who runs thousands of processes does not set what the daemon's scans cost: with 6,000 paused
// processes of the test user beside a blocklist session of the real daemon, once the first scan has
// seen them every scan keeps within its tick (the status never says the scans are behind or stale),
// and the demo program ends within a tick. The processes are the test user's alone, and end with the
// test.
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "escape_fixture.hpp"
#include "platform/proc/child_process.hpp"
#include "support/idle_population.hpp"

namespace quenlith::testing::guardian::escapes {
namespace {

using namespace std::chrono_literals;

constexpr int kIdleProcesses = 6000;

bool says(const std::vector<std::string>& codes, const char* code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

class CrowdedUserTest : public SessionTest {};

TEST_F(CrowdedUserTest, AUserWithThousandsOfProcessesIsJudgedWithinEachTick) {
    auto plan = demoPlan();
    plan.durationMinutes = 5;
    ASSERT_EQ(arm(plan).result(), "ok");

    const auto account = platform::proc::identityOfUser(system().user());
    IdlePopulation crowd(system().user(), account ? account->gid : system().user(), kIdleProcesses);

    // The first scan that meets them all looks at each in full; from then on only what is new is.
    const auto onTime = [&] {
        const auto health = link().health();
        return health.scanAgeMS() && !says(health.reasonCodes(), "scan_behind") &&
               !says(health.reasonCodes(), "scan_stale");
    };
    ASSERT_TRUE(eventually(onTime, 30s, 250ms)) << "the scans never caught up";
    for (int sample = 0; sample < 20; ++sample) {
        const auto health = link().health();
        ASSERT_TRUE(health.scanAgeMS().has_value());
        EXPECT_LE(*health.scanAgeMS(), 2 * static_cast<std::uint64_t>(kTick.count())) << "sample " << sample;
        EXPECT_FALSE(says(health.reasonCodes(), "scan_behind")) << "sample " << sample;
        std::this_thread::sleep_for(150ms); // within what the connection admits
    }

    const auto demo = runDemoProgram();
    EXPECT_TRUE(endedBy(demo, SIGTERM)) << describe(demo);
    EXPECT_LE(demo.after, kTick + kSlack) << describe(demo);
}

} // namespace
} // namespace quenlith::testing::guardian::escapes
