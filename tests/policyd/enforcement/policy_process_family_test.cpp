#include <gtest/gtest.h>

#include <sys/stat.h>


#include "identity_fixture.hpp"
#include "platform/proc/start_identity.hpp"
#include "policyd/enforcement/policy_process_family.hpp"

using namespace quenlith::policyd;
using namespace quenlith::testing::identity;

// The process the family descends from has had its signal already, and a program that handles it (and
// raises it again to end) must not be held in its handler until the family is let go: only what it
// forked is held, and let go again with the family.
TEST(PolicyProcessFamily, HoldsWhatTheObservedProcessForkedButNotTheProcessItself) {
    SigningRoot root;
    const auto program = root.installProgram("opt/tools/target");
    auto parent = startSleeper(root, program, {"--child", program.string()});
    pid_t child = 0;
    ASSERT_TRUE(eventually([&] {
        for (const pid_t pid : processesRunning(program)) {
            child = pid != parent.pid() ? pid : child;
        }
        return child != 0;
    }));
    struct stat file {};
    ASSERT_EQ(::stat(program.c_str(), &file), 0);
    const auto started = quenlith::platform::proc::startIdentity(parent.pid());
    ASSERT_TRUE(started && *started >= 0);
    {
        const auto family = PolicyProcessFamily::stop(ownUser(), file.st_dev, file.st_ino,
                                                      static_cast<std::uint64_t>(*started), nullptr, parent.pid());
        ASSERT_EQ(family.members().size(), 1u);
        EXPECT_EQ(family.members().front().pid(), child);
        EXPECT_TRUE(eventually([&] { return stateOf(child) == 'T'; }));
        EXPECT_NE(stateOf(parent.pid()), 'T');
    }
    EXPECT_TRUE(eventually([&] { return stateOf(child) != 'T'; }));
}
