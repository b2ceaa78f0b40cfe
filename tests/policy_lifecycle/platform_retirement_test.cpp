// The end of a product removal's tools: at once without anything that may still run them, otherwise
// once the process that started the package installer has ended, and only while the product is still
// absent and the installer's lock is free.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle_fixture.hpp"
#include "platform/proc/child_process.hpp"
#include "platform/proc/process_stat.hpp"
#include "policy_lifecycle/policy_platform_retirement.hpp"
#include "support/eventually.hpp"
#include "support/lock_waiters.hpp"
#include "support/pidfd_waiters.hpp"

namespace quenlith::testing::lifecycle {
namespace {

namespace retirement = quenlith::lifecycle::PolicyPlatformRetirement;
using namespace std::chrono_literals;

// Whether `pid` has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
    const auto stat = platform::proc::readProcessStat(pid);
    return !stat || stat->isZombie();
}

// A tool folder of two tools, the plan that names them as they are, and the product's paths (absent).
struct Machine {
    TempRoot root;
    fs::path tools = root.path() / "usr/lib/quenlith/tools";
    fs::path application = root.path() / "opt/Quenlith.app";
    retirement::Plan plan;

    Machine() {
        makeDirectory(root.path() / "usr/lib/quenlith", 0755);
        makeDirectory(tools, 0755);
        makeDirectory(root.path() / "opt", 0755);
        for (const char* name : {"launchctl", "pkgutil"}) {
            writeFile(tools / name, std::string("tool ") + name + "\n", 0755);
            struct stat st {};
            ::lstat((tools / name).c_str(), &st);
            plan.tools.push_back({name, st.st_dev, st.st_ino, st.st_size, st.st_mtim});
        }
        plan.toolFolder = tools;
        plan.installerFolder = root.path() / "var/lib/quenlith-installer";
        plan.productPaths = {application};
        makeDirectory(root.path() / "var/lib", 0755);
    }
};

TEST(PlatformRetirement, WithoutACallerTheToolsGoAtOnceAndTheirFoldersWithThem) {
    Machine m;
    EXPECT_TRUE(retirement::retireNow(m.plan));
    EXPECT_FALSE(fs::exists(m.root.path() / "usr/lib/quenlith"));
    // A tool that is not the one checked stays, and so does its folder.
    Machine changed;
    writeFile(changed.tools / "pkgutil", "another pkgutil\n", 0755);
    EXPECT_TRUE(retirement::retireNow(changed.plan));
    EXPECT_FALSE(fs::exists(changed.tools / "launchctl"));
    EXPECT_TRUE(fs::exists(changed.tools / "pkgutil"));
}

TEST(PlatformRetirement, TheToolsWaitForTheInstallersCallerThenGoUnlessTheProductIsBack) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the retirement takes the installer's lock in a root-owned folder";
    }
    for (const bool reinstalled : {false, true}) {
        SCOPED_TRACE(reinstalled ? "installed again meanwhile" : "still removed");
        Machine m;
        auto caller = platform::proc::spawnChild("/bin/sleep", {"30"}, {});
        ASSERT_TRUE(caller.has_value());
        ASSERT_TRUE(retirement::retireAfter(caller->pid(), m.plan));
        ASSERT_TRUE(eventually([&] { return !quenlith::testing::pidfdWaiters(caller->pid()).empty(); }))
            << "the retirement never waited for its caller";
        EXPECT_TRUE(fs::exists(m.tools / "launchctl")) << "the caller still runs";
        if (reinstalled) {
            makeDirectory(m.application, 0755);
        }
        // The installer's lock is held by another installation: the retirement waits for it too.
        makeDirectory(m.plan.installerFolder, 0755);
        const int lock = ::open((m.plan.installerFolder / "install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        caller->signal(SIGKILL);
        caller->wait(5s);
        // The caller has ended: the retirement goes on as far as the lock, and waits there.
        std::vector<pid_t> waiting;
        ASSERT_TRUE(eventually([&] { return (waiting = lockWaiters(m.plan.installerFolder / "install.lock")).size() == 1; }))
            << "the retirement never waited for the installer's lock";
        EXPECT_TRUE(fs::exists(m.tools / "launchctl")) << "the installer's lock is held";
        ::unlink((m.plan.installerFolder / "install.lock").c_str());
        ::close(lock);
        if (reinstalled) {
            // Once the retirement has ended, it has made its choice.
            EXPECT_TRUE(eventually([&] { return ended(waiting.front()); })) << "the retirement never ended";
            EXPECT_TRUE(fs::exists(m.tools / "launchctl"));
            EXPECT_TRUE(fs::exists(m.tools / "pkgutil"));
        } else {
            EXPECT_TRUE(eventually([&] { return !fs::exists(m.root.path() / "usr/lib/quenlith"); }));
        }
        // The retirement leaves the installer's folder as it found it: its lock goes with it.
        EXPECT_TRUE(eventually([&] { return !fs::exists(m.plan.installerFolder / "install.lock"); }));
    }
}

} // namespace
} // namespace quenlith::testing::lifecycle
