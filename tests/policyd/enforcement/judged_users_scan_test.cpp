// Whose programs the daemon's scan judges: only the users a test root's scope names, read at each scan.
#include <gtest/gtest.h>

#include <unistd.h>

#include "identity_fixture.hpp"
#include "policyd/enforcement/system_policy_process_inventory.hpp"

using namespace quenlith::policyd;
using namespace quenlith::testing::identity;

namespace {

// The daemon's scan leaves out the programs of users outside its root's scope, and sees them again
// once the scope names them: the file is read at each scan.
TEST(JudgedUsers, TheScanSkipsTheProgramsOfUsersOutsideTheScope) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "processes of test users are started by root";
    }
    SigningRoot root;
    const auto program = root.installProgram("opt/tools/plain");
    auto own = startProcess(program, {"sleep"}, ownUser());
    auto other = startProcess(program, {"sleep"}, otherUser());
    SystemPolicyProcessInventory inventory(std::make_shared<PolicyProcessIdentityResolver>(root.layout()));
    const auto seen = [&] {
        std::set<pid_t> pids;
        const auto coverage = inventory.coverageSnapshot({}, {std::string(64, 'a')});
        EXPECT_TRUE(coverage.has_value());
        for (const auto& observation : coverage ? coverage->observations : std::vector<quenlith::policy::PolicyProcessObservation>{}) {
            if (observation.pid == own.pid() || observation.pid == other.pid()) {
                pids.insert(observation.pid);
            }
        }
        return pids;
    };
    EXPECT_EQ(seen(), (std::set<pid_t>{own.pid(), other.pid()})) << "no scope: every user";
    root.writeFile("etc/quenlith-judged-users", std::to_string(ownUser()) + "\n");
    EXPECT_EQ(seen(), (std::set<pid_t>{own.pid()}));
    root.writeFile("etc/quenlith-judged-users", std::to_string(ownUser()) + "\n" + std::to_string(otherUser()) + "\n");
    EXPECT_EQ(seen(), (std::set<pid_t>{own.pid(), other.pid()}));
}

} // namespace
