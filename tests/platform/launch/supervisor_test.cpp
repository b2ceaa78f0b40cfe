/*
 * Checks a running supervisor from the outside: that it loads jobs, starts them on demand or by
 * command, stops them and answers launchctl with the expected statuses. Each test builds a
 * SupervisorFixture with its own root, writes job definitions below that root and starts the
 * supervisor. Definitions present at start are loaded then, while one written later needs a
 * bootstrap. Results are read back from launchctl's exit status, the pid it prints, the reply a
 * job gives on its service socket and the event lines in the log. Tests that must act as a second
 * user skip themselves unless they run as root.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/proc/process_stat.hpp"
#include "supervisor_fixture.hpp"
#include "support/test_user.hpp"

using namespace quenlith::testing::launch;
namespace proc = quenlith::platform::proc;

namespace {

constexpr const char* kDaemon = "/Library/PrivilegedHelperTools/com.quenlith.testd";
constexpr const char* kTarget = "system/com.quenlith.testd";

// The idle time becomes the job's own argument and decides whether the daemon ends by itself
// during a test: 200 makes it leave soon, while 10000 or 60000 keeps it up long enough to be
// looked at. ThrottleInterval is 0 so that launchd's usual wait between starts does not slow the
// restarts. The extra text lands inside the same dictionary, so it has to consist of complete key
// and value pairs.
std::string daemonPlist(const std::string& idleMillis, const std::string& extra = {}) {
    return plistText("com.quenlith.testd", {kDaemon, idleMillis}, {"com.quenlith.testd"},
                     "<key>UserName</key><string>root</string><key>GroupName</key><string>wheel</string>"
                     "<key>ThrottleInterval</key><integer>0</integer>" + extra);
}

} // namespace

// The daemon is started by its first connection, takes the handed-over socket, exits when idle, and
// the next connection starts it again.
TEST(Supervisor, StartsOnDemandAndAgainAfterAnIdleExit) {
    SupervisorFixture f;
    writeFile(f.daemonsFolder() / "com.quenlith.testd.plist", daemonPlist("200"));
    ASSERT_TRUE(f.start()) << f.log();

    const auto socket = f.serviceSocket("com.quenlith.testd");
    struct stat st {};
    // lstat does not follow links, so the path itself has to be the socket.
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(f.printedPid(kTarget), 0); // loaded, listening, not running

    const auto first = exchange(socket);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(field(*first, "name"), "com.quenlith.testd");
    // The definition asks for root, yet the job reports the uid the test runs with: 0 under root,
    // the ordinary user's uid otherwise.
    EXPECT_EQ(field(*first, "uid"), std::to_string(geteuid()));
    const std::string firstPid = field(*first, "pid");
    // The first instance has to be gone before the next connection, or it could answer that one
    // too and the pids would be equal.
    ASSERT_TRUE(f.waitUntilNotRunning(kTarget)) << f.log();

    const auto second = exchange(socket);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(field(*second, "pid"), firstPid);
    ASSERT_TRUE(f.waitUntilNotRunning(kTarget));

    const auto started = f.logLines("event=job_started target=system/com.quenlith.testd");
    // Two exchanges with an exit between them make exactly two starts; a third would mean that the
    // job was started without a client.
    ASSERT_EQ(started.size(), 2u) << f.log();
    EXPECT_EQ(field(started[0], "reason"), "demand");
    EXPECT_EQ(field(started[0], "pid"), firstPid);
    const auto exited = f.logLines("event=job_exited target=system/com.quenlith.testd");
    ASSERT_EQ(exited.size(), 2u);
    EXPECT_EQ(field(exited[0], "status"), "0");
    EXPECT_EQ(f.logLines("event=listening target=system/com.quenlith.testd").size(), 2u);
}

// Walks one service through its whole life: unknown, loaded, started, replaced, unloaded and
// unknown again. The supervisor starts with an empty folder and the definitions are written
// afterwards, so nothing is loaded until the table's first successful bootstrap.
TEST(Supervisor, VerbsAnswerWithLaunchctlStatuses) {
    SupervisorFixture f;
    ASSERT_TRUE(f.start()) << f.log();
    const auto plist = f.daemonsFolder() / "com.quenlith.testd.plist";
    writeFile(plist, daemonPlist("10000"));
    const auto group = f.daemonsFolder() / "group-writable.plist";
    // Mode 0664 sets the group write bit. The definition is otherwise well formed, so the 122 in
    // the table comes from the file's permissions.
    writeFile(group, plistText("com.quenlith.other", {kDaemon}, {}), std::filesystem::perms(0664));
    const auto broken = f.daemonsFolder() / "broken.plist";
    // The Label key has no value after it. The file exists but gives no usable definition, which
    // answers 5, where the missing file answers 2.
    writeFile(broken, "<plist><dict><key>Label</key></dict></plist>");

    // The rows run in order against one supervisor, so a row may depend on those before it: the
    // same bootstrap answers 0 the first time and 5 the second. A service that is not loaded
    // answers 113 to print and kickstart but 3 to bootout, an absent domain answers 112, and
    // arguments that launchctl does not accept answer 64.
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    // Before anything is loaded.
    for (const Case& c : std::vector<Case>{
             {{"print", kTarget}, 113},
             {{"kickstart", kTarget}, 113},
             {{"bootout", kTarget}, 3},
             {{"print", "gui/4000000"}, 112},
             {{"bootstrap", "system", (f.daemonsFolder() / "missing.plist").string()}, 2},
             {{"bootstrap", "system", group.string()}, 122},
             {{"bootstrap", "system", broken.string()}, 5},
             {{"print"}, 64},
             {{"print", "user/501"}, 64},
             {{"kickstart", "system"}, 64},
             {{"frobnicate"}, 64},
             {{"bootstrap", "system", plist.string()}, 0},
             {{"bootstrap", "system", plist.string()}, 5}, // already loaded
             {{"print", "system"}, 0},
         }) {
        EXPECT_EQ(f.launchctl(c.arguments).terminationStatus(), c.status) << c.arguments[0] << " " << c.arguments.back();
    }

    // kickstart starts it now; a second kickstart leaves the running instance; -k replaces it.
    EXPECT_EQ(f.launchctl({"kickstart", kTarget}).terminationStatus(), 0);
    const pid_t first = f.printedPid(kTarget);
    ASSERT_GT(first, 0);
    // Its program, and the arguments it runs with, as this machine has them (never the definition's
    // own path, which the machine does not have).
    const auto printed = f.launchctl({"print", kTarget}).output;
    const auto program = f.root().layout().resolve(kDaemon).string();
    EXPECT_NE(printed.find("\tprogram = " + program + "\n"), std::string::npos) << printed;
    // The 10000 is the idle time given to daemonPlist, so the list shows the resolved program
    // followed by the definition's remaining arguments.
    EXPECT_NE(printed.find("\targuments = {\n\t\t" + program + "\n\t\t10000\n\t}"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("\t\t" + std::string(kDaemon) + "\n"), std::string::npos) << printed;
    EXPECT_EQ(f.launchctl({"kickstart", kTarget}).terminationStatus(), 0);
    EXPECT_EQ(f.printedPid(kTarget), first);
    // The pid is read right after this call without any wait, so -k may answer only once the old
    // instance has ended and the new one runs.
    EXPECT_EQ(f.launchctl({"kickstart", "-k", kTarget}).terminationStatus(), 0);
    const pid_t second = f.printedPid(kTarget);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    // A process that has ended but is not yet reaped still has an entry, as a zombie. Both no
    // entry and a zombie therefore count as ended.
    EXPECT_FALSE(proc::readProcessStat(first).has_value() && !proc::readProcessStat(first)->isZombie());

    // The running instance answers on the socket it was handed, not on a second one.
    const auto reply = exchange(f.serviceSocket("com.quenlith.testd"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(field(*reply, "pid"), std::to_string(second));

    // bootout stops and unloads it and removes its socket.
    EXPECT_EQ(f.launchctl({"bootout", kTarget}).terminationStatus(), 0);
    EXPECT_FALSE(proc::readProcessStat(second).has_value() && !proc::readProcessStat(second)->isZombie());
    EXPECT_EQ(f.launchctl({"print", kTarget}).terminationStatus(), 113);
    EXPECT_FALSE(std::filesystem::exists(f.serviceSocket("com.quenlith.testd")));
    // Unloading leaves no trace of the service: the second bootout answers 3, just as it did
    // before the first bootstrap.
    EXPECT_EQ(f.launchctl({"bootout", kTarget}).terminationStatus(), 3);
}

// The job ignores SIGTERM and would idle for 60000 ms, so within the test only SIGKILL can end it.
// ExitTimeOut is 1 to keep the wait between the two signals at a second.
TEST(Supervisor, BootoutKillsAJobThatIgnoresSigtermAfterItsExitTimeOut) {
    SupervisorFixture f;
    writeFile(f.daemonsFolder() / "com.quenlith.testd.plist",
              plistText("com.quenlith.testd", {kDaemon, "60000", "--ignore-term"}, {},
                        "<key>ExitTimeOut</key><integer>1</integer>"));
    ASSERT_TRUE(f.start()) << f.log();
    ASSERT_EQ(f.launchctl({"kickstart", kTarget}).terminationStatus(), 0);
    const pid_t pid = f.printedPid(kTarget);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(f.launchctl({"bootout", kTarget}).terminationStatus(), 0);
    // The log is read without waiting, so bootout has to hold back its answer until the job's exit
    // is recorded.
    const auto exited = f.logLines("event=job_exited target=system/com.quenlith.testd");
    ASSERT_EQ(exited.size(), 1u) << f.log();
    EXPECT_EQ(field(exited[0], "signal"), std::to_string(SIGKILL));
    EXPECT_EQ(f.logLines("event=job_killed").size(), 1u);
}

// A job that crashed is started on demand no sooner than its ThrottleInterval after its last start; one
// that ended cleanly (an on-demand daemon idle) is started again at once, no sooner than 1 s after its
// last start. The interval is 60 s, so no pause of this test or of the machine reaches it.
TEST(Supervisor, ThrottlesDemandStartsToTheThrottleInterval) {
    struct Case {
        const char* name;
        const char* exitArgument;
        bool throttled;
    };
    // Both jobs end after 100 ms without a client and differ only in their exit status: 1 counts
    // as a crash, 0 as a clean end. Each case has a fixture of its own, so the log counts start
    // from nothing.
    for (const Case& c : {Case{"crash", "--exit=1", true}, Case{"clean exit", "--exit=0", false}}) {
        SCOPED_TRACE(c.name);
        SupervisorFixture f;
        writeFile(f.daemonsFolder() / "com.quenlith.testd.plist",
                  plistText("com.quenlith.testd", {kDaemon, "100", c.exitArgument}, {"com.quenlith.testd"},
                            "<key>ThrottleInterval</key><integer>60</integer>"));
        ASSERT_TRUE(f.start()) << f.log();
        const auto socket = f.serviceSocket("com.quenlith.testd");
        const auto first = exchange(socket);
        ASSERT_TRUE(first.has_value());
        // A live instance would answer the next connection itself, and the supervisor would have
        // no start to decide about.
        ASSERT_TRUE(f.waitUntilNotRunning(kTarget));
        ASSERT_EQ(f.logLines("event=job_exited target=system/com.quenlith.testd").size(), 1u) << f.log();
        // A bare connect is used in place of exchange because no reply would come for about a
        // minute. Connecting to a listening Unix socket succeeds without an accept while its
        // backlog has room.
        if (c.throttled) {
            // The client waits in the backlog; the start is put off to 60 s after the first.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The address is zeroed and at most one byte less than its size is copied, so the path
            // stays terminated.
            std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
            ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            // Polls for at most 1000 rounds of 10 ms, about 10 s, and stops at the first matching
            // line.
            for (int i = 0; i < 1000 && f.logLines("event=throttled target=system/com.quenlith.testd").empty(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            const auto throttled = f.logLines("event=throttled target=system/com.quenlith.testd");
            ::close(fd);
            ASSERT_EQ(throttled.size(), 1u) << f.log();
            // The delay is what remains of the 60 s when the client connects: 0.5 s after the
            // first start it is about 59500. The bound of 50000 allows nearly 10 s between that
            // start and this connection.
            EXPECT_GT(std::stol(field(throttled[0], "delay_ms")), 50000) << throttled[0];
            EXPECT_EQ(f.printedPid(kTarget), 0);
        } else {
            // Served by a new start, held back at most to 1 s after the first start.
            const auto second = exchange(socket);
            ASSERT_TRUE(second.has_value());
            // An empty pid would also differ from the first one and pass the next check, so it is
            // ruled out here.
            EXPECT_NE(field(*second, "pid"), "") << *second << f.log();
            EXPECT_NE(field(*second, "pid"), field(*first, "pid"));
            for (const auto& line : f.logLines("event=throttled target=system/com.quenlith.testd")) {
                // A connection 0.3 s after the first start may be held back for about 700 ms. When
                // the second has already passed there may be no such line, and the loop then
                // checks nothing.
                EXPECT_LE(std::stol(field(line, "delay_ms")), 1000) << line;
            }
        }
    }
}

// Print answers an ordinary user, while kickstart and bootout are refused with 1. The last two
// queries, made as root, show that the refused calls changed nothing.
TEST(Supervisor, OnlyPrivilegedPeersOrTheDomainsUserChangeADomain) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run launchctl as another user";
    }
    SupervisorFixture f;
    writeFile(f.daemonsFolder() / "com.quenlith.testd.plist", daemonPlist("10000"));
    ASSERT_TRUE(f.start()) << f.log();
    const auto nobody = proc::identityOfUser(quenlith::testing::processTestUser().uid());
    ASSERT_TRUE(nobody.has_value());
    EXPECT_EQ(f.launchctl({"print", kTarget}, *nobody).terminationStatus(), 0);
    EXPECT_EQ(f.launchctl({"kickstart", kTarget}, *nobody).terminationStatus(), 1);
    EXPECT_EQ(f.launchctl({"bootout", kTarget}, *nobody).terminationStatus(), 1);
    EXPECT_EQ(f.launchctl({"print", kTarget}).terminationStatus(), 0); // still loaded
    EXPECT_EQ(f.printedPid(kTarget), 0);                                // and not started
}

// A per-user agent runs as its user, from the definition inside its bundle, listening at the user's
// service socket; the LaunchAgents folder is loaded into the user's domain when it is first used.
TEST(Supervisor, StartsAgentsAsTheirUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "starting a job as another user needs root";
    }
    const uid_t uid = quenlith::testing::processTestUser().uid();
    const auto identity = proc::identityOfUser(uid);
    ASSERT_TRUE(identity.has_value());
    SupervisorFixture f;
    const auto& root = f.root().path();
    const std::string bundle = "/Library/Application Support/Quenlith Runtime/QuenlithRuntime.app";
    const auto executable = f.root().layout().resolve(bundle + "/Contents/MacOS/QuenlithRuntime");
    std::filesystem::create_directories(executable.parent_path());
    std::filesystem::copy_file(root / "usr/libexec/com.quenlith.testd", executable);
    // The agent's user has to pass through every folder above the executable. The walk goes up
    // from the MacOS folder and ends at the root, which it reaches because the executable lies
    // below it.
    for (auto p = executable.parent_path(); p != root; p = p.parent_path()) {
        std::filesystem::permissions(p, std::filesystem::perms(0755));
    }
    const std::string plist = bundle + "/Contents/Library/LaunchAgents/com.quenlith.runtime.plist";
    writeFile(f.root().layout().resolve(plist),
              plistText("com.quenlith.runtime", {bundle + "/Contents/MacOS/QuenlithRuntime", "10000"},
                        {"com.quenlith.runtime"}, "<key>ThrottleInterval</key><integer>0</integer>"));
    writeFile(root / "etc/quenlith/LaunchAgents/com.quenlith.helper.plist",
              plistText("com.quenlith.helper", {"/Library/PrivilegedHelperTools/com.quenlith.testd", "10000"}, {}));
    ASSERT_TRUE(f.start()) << f.log();

    const std::string domain = "gui/" + std::to_string(uid);
    EXPECT_EQ(f.launchctl({"print", domain}).terminationStatus(), 112); // no login session yet
    // The user's run folder is what marks a login session: the same print goes from 112 to 0 once
    // it exists.
    std::filesystem::create_directories(root / "run/user" / std::to_string(uid));
    EXPECT_EQ(f.launchctl({"print", domain}).terminationStatus(), 0);
    EXPECT_EQ(f.launchctl({"print", domain + "/com.quenlith.helper"}).terminationStatus(), 0);

    // The engine service's sequence: print the domain, bootstrap, kickstart.
    ASSERT_EQ(f.launchctl({"bootstrap", domain, plist}).terminationStatus(), 0) << f.log();
    const auto folder = f.root().layout().userServiceFolder(uid);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(f.launchctl({"kickstart", domain + "/com.quenlith.runtime"}).terminationStatus(), 0);
    const pid_t pid = f.printedPid(domain + "/com.quenlith.runtime");
    ASSERT_GT(pid, 0);
    const auto stat = proc::readProcessStat(pid);
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->realUID, uid);
    // Real and effective uid must both have changed, since a process whose real uid is still root
    // could take root back.
    EXPECT_EQ(stat->effectiveUID, uid);
    EXPECT_EQ(stat->effectiveGID, identity->gid);

    // The running agent holds the user's socket.
    const auto reply = exchange(f.root().layout().userServiceSocket(uid, "com.quenlith.runtime"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(field(*reply, "pid"), std::to_string(pid));
    EXPECT_EQ(field(*reply, "uid"), std::to_string(uid));

    // The user may manage its own domain, not the system's or another user's.
    EXPECT_EQ(f.launchctl({"bootout", domain + "/com.quenlith.runtime"}, *identity).terminationStatus(), 0);
    EXPECT_EQ(f.launchctl({"print", domain + "/com.quenlith.runtime"}).terminationStatus(), 113);
    // Nothing of this name is loaded, and a permitted caller would get 3 for that. The 1 shows
    // that the right to change a domain is checked before the label is looked up.
    EXPECT_EQ(f.launchctl({"bootout", "system/com.quenlith.anything"}, *identity).terminationStatus(), 1);
}

// The second supervisor gets the fixture's environment and so the same root. It has to give up
// with status 1 and name the control socket, leaving the first one's socket in working order.
TEST(Supervisor, RefusesASecondSupervisorOnTheSameRoot) {
    SupervisorFixture f;
    ASSERT_TRUE(f.start()) << f.log();
    proc::ChildOptions options;
    options.environment = f.environment();
    options.output = proc::ChildOutput::capture;
    // A second supervisor that wrongly kept running would never return, so the limit turns that
    // into a failure.
    options.timeLimit = std::chrono::seconds(10);
    const auto second = proc::runChild(SUPERVISOR, {}, options);
    EXPECT_EQ(second.terminationStatus(), 1);
    EXPECT_NE(second.output.find("control socket"), std::string::npos) << second.output;
    EXPECT_EQ(f.launchctl({"print", "system"}).terminationStatus(), 0); // the first one still serves
}

// The job's idle time of 60000 ms outlasts the test, so its end can only come from the
// supervisor's shutdown.
TEST(Supervisor, StopsItsJobsAndRemovesItsSocketsOnSigterm) {
    SupervisorFixture f;
    writeFile(f.daemonsFolder() / "com.quenlith.testd.plist", daemonPlist("60000"));
    ASSERT_TRUE(f.start()) << f.log();
    ASSERT_EQ(f.launchctl({"kickstart", kTarget}).terminationStatus(), 0);
    const pid_t pid = f.printedPid(kTarget);
    ASSERT_GT(pid, 0);
    f.stop();
    ASSERT_TRUE(f.supervisor()->exit().has_value());
    EXPECT_EQ(f.supervisor()->exit()->status, 0);
    EXPECT_FALSE(proc::readProcessStat(pid).has_value() && !proc::readProcessStat(pid)->isZombie());
    EXPECT_FALSE(std::filesystem::exists(f.serviceSocket("com.quenlith.testd")));
    EXPECT_FALSE(std::filesystem::exists(f.serviceSocket("launchd")));
    // With no supervisor left to answer, launchctl itself reports 125, which differs from the
    // statuses for an unknown domain or service.
    EXPECT_EQ(f.launchctl({"print", "system"}).terminationStatus(), 125);
}

// Nothing of the supervisor needs root: as an ordinary user it serves its root, and the jobs it starts
// run as that user whatever their definition asks.
TEST(Supervisor, RunsAsAnOrdinaryUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to start the supervisor as another user";
    }
    const auto& user = quenlith::testing::processTestUser();
    const auto nobody = proc::identityOfUser(user.uid());
    ASSERT_TRUE(nobody.has_value());
    SupervisorFixture f;
    writeFile(f.daemonsFolder() / "com.quenlith.testd.plist", daemonPlist("10000"));
    const auto run = f.root().path() / "run";
    std::filesystem::create_directories(run);
    // The supervisor runs without root's rights and creates its sockets below run, so the folder
    // must exist and belong to the user before the start.
    ASSERT_EQ(::chown(run.c_str(), user.uid(), nobody->gid), 0);
    ASSERT_TRUE(f.start(*nobody)) << f.log();

    const auto reply = exchange(f.serviceSocket("com.quenlith.testd"));
    ASSERT_TRUE(reply.has_value()) << f.log();
    EXPECT_EQ(field(*reply, "uid"), std::to_string(user.uid()));
    // Root may still drive it; the supervisor's own user may too.
    EXPECT_EQ(f.launchctl({"bootout", kTarget}).terminationStatus(), 0);
    // Root's bootout has just unloaded the service, so the user has to load it again before the
    // kickstart can find it.
    EXPECT_EQ(f.launchctl({"bootstrap", "system", (f.daemonsFolder() / "com.quenlith.testd.plist").string()}, *nobody)
                  .terminationStatus(),
              0);
    EXPECT_EQ(f.launchctl({"kickstart", kTarget}, *nobody).terminationStatus(), 0);
    EXPECT_GT(f.printedPid(kTarget), 0);
}
