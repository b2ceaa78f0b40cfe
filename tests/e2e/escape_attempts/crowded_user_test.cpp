// A user who runs thousands of processes does not set what the daemon's scans cost: with 6,000 paused
// processes of the test user beside a blocklist session of the real daemon, once the first scan has
// seen them the scans keep up with the ticks (the status stops saying they are behind or stale, and
// says so whenever one is), the demo program ends within a tick, and so does a listed program that
// forks every 30 ms and lets each parent exit. The processes are the test user's alone, and end with
// the test. How long a scan takes is measured by the process scan benchmarks.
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
constexpr int kFamilyStarts = 6;
// Well inside what a family lasted that got away from every look (the whole 15 s of its run), and
// loose enough for a machine whose every core is busy; how fast it ends is the daemon benchmark's.
constexpr std::chrono::milliseconds kFamilyLimit{5000};

bool says(const std::vector<std::string>& codes, const char* code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

class CrowdedUserTest : public SessionTest {};

TEST_F(CrowdedUserTest, AUserWithThousandsOfProcessesIsJudgedAsTheTicksGo) {
    const auto hopper = distinctCopy(system(), IDENTITY_TEST_PROCESS, system().root() / "opt/hopper/hopper");
    auto plan = demoPlan();
    plan.durationMinutes = 5;
    plan.listedExecutables.push_back(hopper);
    ASSERT_EQ(armSession(plan).result(), "ok");

    const auto account = platform::proc::identityOfUser(system().user());
    IdlePopulation crowd(system().user(), account ? account->gid : system().user(), kIdleProcesses);

    // The first scan that meets them all looks at each in full; from then on only what is new is.
    const auto onTime = [&] {
        const auto health = link().health();
        return health.scanAgeMS() && !says(health.reasonCodes(), "scan_behind") &&
               !says(health.reasonCodes(), "scan_stale");
    };
    ASSERT_TRUE(eventually(onTime, 30s, 250ms)) << "the scans never caught up";
    // A machine this busy may still hold a scan up now and then: the status then says so.
    for (int sample = 0; sample < 20; ++sample) {
        const auto health = link().health();
        ASSERT_TRUE(health.scanAgeMS().has_value());
        if (*health.scanAgeMS() > 2 * static_cast<std::uint64_t>(kTick.count())) {
            EXPECT_TRUE(says(health.reasonCodes(), "scan_behind") || says(health.reasonCodes(), "scan_stale"))
                << "sample " << sample << ": a scan " << *health.scanAgeMS() << " ms old";
        }
        std::this_thread::sleep_for(150ms); // within what the connection admits
    }

    const auto demo = runDemoProgram();
    EXPECT_TRUE(endedBy(demo, SIGTERM)) << describe(demo);
    EXPECT_LE(demo.after, kTick + kSlack) << describe(demo);
    // A family that hops every 30 ms is held still while the daemon looks through thousands of the
    // user's processes: a few starts, since whether a hop falls inside the daemon's look is chance.
    const auto folder = userFolder(system(), "crowd");
    for (int start = 0; start < kFamilyStarts; ++start) {
        const auto family = runFamilyAsUser(system(), folder, "exec '" + hopper.string() + "' hop 30", 15s);
        EXPECT_TRUE(endedBy(family, SIGTERM)) << "start " << start << ": " << describe(family);
        EXPECT_LE(family.after, kFamilyLimit) << "start " << start << ": " << describe(family);
    }
}

} // namespace
} // namespace quenlith::testing::guardian::escapes
