#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/proc/start_identity.hpp"
#include "policy_shared/protocol/policy_maintenance_owner.hpp"
#include "support/test_user.hpp"

namespace quenlith::policy {
namespace {

// A child that runs until its pipe closes, optionally as another user. The constructor returns once
// the child runs as that user.
class Child {
public:
    explicit Child(std::optional<uid_t> runAs = std::nullopt) {
        int release[2];
        int ready[2];
        if (pipe(release) != 0 || pipe(ready) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(release[1]);
            close(ready[0]);
            if (runAs && (setgid(*runAs) != 0 || setuid(*runAs) != 0)) {
                _exit(3);
            }
            char byte = 1;
            if (write(ready[1], &byte, 1) != 1) {
                _exit(4);
            }
            while (read(release[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        close(release[0]);
        close(ready[1]);
        release_ = release[1];
        char byte = 0;
        started_ = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~Child() {
        finish();
        reap();
    }

    pid_t pid() const { return started_ ? pid_ : -1; }
    // Lets the child exit and waits until it is a zombie, without reaping it.
    void finishToZombie() {
        finish();
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }
    void reap() {
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    void finish() {
        if (release_ >= 0) {
            close(release_);
            release_ = -1;
        }
    }
    pid_t pid_ = -1;
    int release_ = -1;
    bool started_ = false;
};

TEST(MaintenanceOwner, ForkedChildIsAliveThenGoneAsZombieAndOnceReaped) {
    Child child;
    ASSERT_GT(child.pid(), 0);
    const auto identity = PolicyMaintenanceOwner::startIdentity(child.pid(), getuid());
    ASSERT_TRUE(identity.has_value());
    // The one start-identity function of the system computes the same value.
    EXPECT_EQ(static_cast<std::int64_t>(*identity), platform::proc::startIdentity(child.pid()));
    EXPECT_LE(static_cast<std::int64_t>(*identity), platform::proc::bootClockMicroseconds() + 1);

    EXPECT_FALSE(PolicyMaintenanceOwner::isDefinitelyGone(child.pid(), getuid(), *identity));
    // The pid held by a process with another start identity: the recorded owner is gone.
    EXPECT_TRUE(PolicyMaintenanceOwner::isDefinitelyGone(child.pid(), getuid(), *identity - 1));

    child.finishToZombie();
    EXPECT_FALSE(PolicyMaintenanceOwner::startIdentity(child.pid(), getuid()).has_value());
    EXPECT_TRUE(PolicyMaintenanceOwner::isDefinitelyGone(child.pid(), getuid(), *identity));

    const pid_t reaped = child.pid();
    child.reap();
    EXPECT_FALSE(PolicyMaintenanceOwner::startIdentity(reaped, getuid()).has_value());
    EXPECT_TRUE(PolicyMaintenanceOwner::isDefinitelyGone(reaped, getuid(), *identity));
}

// A lease written in this boot by a build that counted start identities in microseconds since 1970:
// such a value (larger than the boot clock) cannot be compared, so the fence holds until the owner's
// pid is gone.
TEST(MaintenanceOwner, AnIdentityOfTheEarlierFormulaKeepsItsFenceUntilThePidIsGone) {
    Child child;
    ASSERT_GT(child.pid(), 0);
    const auto wallMicros = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                           std::chrono::system_clock::now().time_since_epoch())
                                                           .count());
    ASSERT_GT(wallMicros, static_cast<std::uint64_t>(platform::proc::bootClockMicroseconds()));
    EXPECT_FALSE(PolicyMaintenanceOwner::isDefinitelyGone(child.pid(), getuid(), wallMicros));
    child.finishToZombie();
    EXPECT_TRUE(PolicyMaintenanceOwner::isDefinitelyGone(child.pid(), getuid(), wallMicros));
    const pid_t reaped = child.pid();
    child.reap();
    EXPECT_TRUE(PolicyMaintenanceOwner::isDefinitelyGone(reaped, getuid(), wallMicros));
}

TEST(MaintenanceOwner, AnotherUsersProcessHasNoIdentityForThisUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a child as another user";
    }
    const uid_t other = quenlith::testing::processTestUser().uid();
    Child child(other);
    ASSERT_GT(child.pid(), 0);
    const auto asOther = PolicyMaintenanceOwner::startIdentity(child.pid(), other);
    ASSERT_TRUE(asOther.has_value());
    EXPECT_FALSE(PolicyMaintenanceOwner::startIdentity(child.pid(), 0).has_value());
    // Recorded for root, the pid now runs as another user: the owner is gone.
    EXPECT_TRUE(PolicyMaintenanceOwner::isDefinitelyGone(child.pid(), 0, *asOther));
    EXPECT_FALSE(PolicyMaintenanceOwner::isDefinitelyGone(child.pid(), other, *asOther));
}

TEST(MaintenanceOwner, PidsBelowTwoHaveNoIdentity) {
    EXPECT_FALSE(PolicyMaintenanceOwner::startIdentity(0, 0).has_value());
    EXPECT_FALSE(PolicyMaintenanceOwner::startIdentity(1, 0).has_value());
    EXPECT_FALSE(PolicyMaintenanceOwner::startIdentity(-1, 0).has_value());
    EXPECT_FALSE(PolicyMaintenanceOwner::isDefinitelyGone(0, 0, 1));
    EXPECT_FALSE(PolicyMaintenanceOwner::isDefinitelyGone(-1, 0, 1));
}

} // namespace
} // namespace quenlith::policy
