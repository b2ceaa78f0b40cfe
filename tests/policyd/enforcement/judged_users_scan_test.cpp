// Whose programs the daemon's scan judges: only the users a test root's scope names, read at each scan.
#include <gtest/gtest.h>

#include <unistd.h>

#include "identity_fixture.hpp"
#include "policyd/enforcement/system_policy_process_inventory.hpp"

using namespace quenlith::policyd;
using namespace quenlith::testing::identity;

namespace {

// The daemon's scan leaves out the programs of users outside its root's scope, and sees them again
// once the scope names them: the file is read at each scan. (A Guardian without a scope, which judges
// every user, is tried where it can see nothing but its test's processes: TestIsolation.)
TEST(JudgedUsers, TheScanSkipsTheProgramsOfUsersOutsideTheScope) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "processes of test users are started by root";
    }
    SigningRoot root;
    const auto scope = [&](const std::vector<uid_t>& users) { quenlith::testing::judgeOnly(root.layout(), users); };
    // A user of the test's who runs nothing here, so that no scan of this test judges the machine.
    scope({busyUser()});
    const auto program = root.installProgram("opt/tools/plain");
    auto own = startProcess(program, {"sleep"}, ownUser());
    auto other = startProcess(program, {"sleep"}, otherUser());
    SystemPolicyProcessInventory inventory(std::make_shared<PolicyProcessIdentityResolver>(root.layout()));
    const auto seen = [&] {
        std::set<pid_t> pids;
        const auto coverage = inventory.coverageSnapshot({}, {std::string(64, 'a')});
        EXPECT_TRUE(coverage.has_value());
        for (const auto& observation : coverage ? coverage->observations.all() : std::vector<quenlith::policy::PolicyProcessObservation>{}) {
            if (observation.pid == own.pid() || observation.pid == other.pid()) {
                pids.insert(observation.pid);
            }
        }
        return pids;
    };
    EXPECT_EQ(seen(), (std::set<pid_t>{})) << "neither user listed";
    scope({busyUser(), ownUser()});
    EXPECT_EQ(seen(), (std::set<pid_t>{own.pid()}));
    scope({busyUser(), ownUser(), otherUser()});
    EXPECT_EQ(seen(), (std::set<pid_t>{own.pid(), other.pid()}));
    scope({busyUser(), otherUser()});
    EXPECT_EQ(seen(), (std::set<pid_t>{other.pid()})) << "a user taken off the list is left out at the next scan";
}

} // namespace
