// Who may speak to the real daemon under the supervisor: only the verified process itself, with no
// code injected into it, and for the engine only the service manager's instance of the agent. Every
// refusal closes the connection before the runtime sees a request, and names its reason in the log.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "e2e_fixture.hpp"
#include "support/product_group.hpp"

namespace quenlith::testing::guardian {
namespace {

namespace stdfs = std::filesystem;
namespace proc = platform::proc;

// A program started as the test user with the system's environment and `extra` entries; killed with
// the object.
class UserProgram {
public:
    UserProgram(GuardianSystem& system, const stdfs::path& program, std::vector<std::string> arguments,
                std::vector<std::string> extra = {}) {
        proc::ChildOptions options;
        options.environment = system.environment();
        options.environment->insert(options.environment->end(), extra.begin(), extra.end());
        options.output = proc::ChildOutput::inherit;
        options.workingDirectory = "/";
        options.identity = proc::ChildIdentity{system.user(), static_cast<gid_t>(system.user()), {}};
        auto child = proc::spawnChild(program, arguments, options);
        if (!child) {
            throw std::runtime_error("cannot start " + program.string());
        }
        child_ = std::move(*child);
    }
    ~UserProgram() {
        if (child_ && !child_->reaped()) {
            child_->signal(SIGKILL);
            child_->wait(std::chrono::seconds(5));
        }
    }
    pid_t pid() const { return child_->pid(); }

private:
    std::optional<proc::Child> child_;
};

class PeerTrustTest : public SessionTest {
protected:
    // `program` copied where the test user may run it (the build folder may be private).
    stdfs::path runnable(const stdfs::path& program) {
        const auto copy = system().root() / "intruders" / program.filename();
        if (!stdfs::exists(copy)) {
            stdfs::create_directories(copy.parent_path());
            stdfs::permissions(copy.parent_path(), stdfs::perms(0755));
            stdfs::copy_file(program, copy);
            stdfs::permissions(copy, stdfs::perms(0755));
        }
        return copy;
    }
    // `program` copied and installed as the product installs a program a user runs (set-group-ID in the
    // root's product group): its exec gives the process the group, as the installed application's does.
    stdfs::path installed(const stdfs::path& program) {
        const auto copy = system().root() / "installed-intruders" / program.filename();
        if (!stdfs::exists(copy)) {
            stdfs::create_directories(copy.parent_path());
            stdfs::permissions(copy.parent_path(), stdfs::perms(0755));
            stdfs::copy_file(program, copy);
            installAsProductProgram(copy, system().layout());
        }
        return copy;
    }
    // A fresh socket path for a peer's PeerProtocol server.
    stdfs::path peerSocket(const std::string& name) {
        return system().root() / "peers" / (name + "-" + std::to_string(++sockets_)) / "peer.sock";
    }
    stdfs::path installedAgent() const {
        return system_->root() / "var/lib/Quenlith Runtime/QuenlithRuntime.app/Contents/MacOS/QuenlithRuntime";
    }
    // Ends the running daemon; the next connection starts it anew (and it takes its time to start).
    void stopDaemon() {
        if (const pid_t pid = system().daemonPid(); pid > 0) {
            ::kill(pid, SIGTERM);
        }
        ASSERT_TRUE(eventually([&] { return system().daemonPid() == 0; }, 15s, 50ms));
    }
    // The fork-and-exec intruder once with each of `programs` (signed product programs) as the image
    // of the connecting process, all started while the daemon is down: each parent has replaced itself
    // by the time the daemon starts and looks. Their outcomes, in order.
    std::vector<std::string> forkExec(const std::vector<stdfs::path>& programs) {
        stopDaemon();
        // The intruders run as the test user and write their outcomes here.
        const auto results = system().root() / "intruder-results";
        stdfs::create_directories(results);
        EXPECT_EQ(::chown(results.c_str(), system().user(), system().user()), 0);
        std::vector<std::unique_ptr<UserProgram>> intruders;
        std::vector<stdfs::path> files;
        for (const auto& program : programs) {
            files.push_back(results / ("result-" + std::to_string(++sockets_)));
            intruders.push_back(std::make_unique<UserProgram>(
                system(), runnable(GUARDIAN_INTRUDER),
                std::vector<std::string>{"fork-exec", files.back().string(),
                                         system().layout().serviceSocket("com.quenlith.policyd").string(),
                                         program.string(), "--socket", peerSocket("borrowed").string()}));
        }
        std::vector<std::string> outcomes;
        for (const auto& file : files) {
            std::string outcome;
            // The supervisor may hold the daemon's restart back for its throttle interval (10 s).
            eventually(
                [&] {
                    std::ifstream in(file);
                    return static_cast<bool>(std::getline(in, outcome));
                },
                30s, 50ms);
            outcomes.push_back(outcome);
        }
        return outcomes;
    }

    int sockets_ = 0;
};

// An unsigned program connects, forks, and becomes the signed application as installed (its exec gives
// it the product's group); its child, holding the connection, is not the verified process: its first
// frame ends the connection. With the installed agent program instead, the process that connected is a
// copy started by hand, which is no engine at all.
TEST_F(PeerTrustTest, TheChildOfAForkAndExecIsNotTheVerifiedPeer) {
    const auto outcomes = forkExec({installed(system().programs().applicationPeer), installedAgent()});
    EXPECT_EQ(outcomes, (std::vector<std::string>{"closed", "refused"}));
    EXPECT_TRUE(eventually([&] { return refusals("other_sender") == 1; }, 15s, 50ms)) << system_->supervisorLog();
    EXPECT_TRUE(eventually([&] { return refusals("code") == 1; }, 15s, 50ms)) << system_->supervisorLog();
    EXPECT_TRUE(system().agentProcesses().empty()) << "the runtime preparation never reached the runtime";
}

// A library of the user's own preloaded into the signed application or the agent program: refused
// before any message, whichever program.
TEST_F(PeerTrustTest, APreloadedLibraryOfTheUserIsRefused) {
    const auto inject = system().root() / "peers" / "inject" / "libinject.so";
    stdfs::create_directories(inject.parent_path());
    std::string library;
    {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) {
            if (const auto at = line.find('/'); at != std::string::npos && line.find("libgcc_s.so") != std::string::npos) {
                library = line.substr(at);
                break;
            }
        }
    }
    ASSERT_FALSE(library.empty());
    stdfs::copy_file(library, inject);
    stdfs::permissions(inject, stdfs::perms(0755));
    for (const auto& program : {runnable(system().programs().applicationPeer), installedAgent()}) {
        const auto socket = peerSocket("preloaded");
        UserProgram preloaded(system(), program, {"--socket", socket.string()}, {"LD_PRELOAD=" + inject.string()});
        auto peer = RemotePeer::attach(socket);
        const std::size_t before = refusals("loader_variable");
        const auto refused = peer->connect(5s);
        EXPECT_FALSE(refused.has_value()) << program;
        EXPECT_TRUE(eventually([&] { return refusals("loader_variable") == before + 1; }, 15s, 50ms)) << system_->supervisorLog();
    }
    // The same application without it is accepted.
    EXPECT_EQ(link().hello().result(), "ok");
}

TEST_F(PeerTrustTest, ATracedApplicationIsRefused) {
    const auto socket = peerSocket("traced");
    UserProgram traced(system(), runnable(system().programs().applicationPeer), {"--socket", socket.string()});
    auto peer = RemotePeer::attach(socket);
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, traced.pid(), nullptr, nullptr), 0);
    EXPECT_FALSE(peer->connect(5s).has_value());
    EXPECT_TRUE(eventually([&] { return refusals("traced") == 1; }, 15s, 50ms)) << system_->supervisorLog();
}

// The engine is the service manager's job: the installed agent program started by hand as the enrolled
// user gets no engine connection (it could otherwise arm a session with no runtime preparation),
// while the supervisor's instance does.
TEST_F(PeerTrustTest, OnlyTheServiceManagersAgentIsTheEngine) {
    const auto socket = peerSocket("agent-copy");
    UserProgram copy(system(), installedAgent(), {"--socket", socket.string()});
    auto byHand = RemotePeer::attach(socket);
    EXPECT_FALSE(byHand->connect(5s).has_value());
    EXPECT_TRUE(eventually([&] { return refusals("code") == 1; }, 15s, 50ms)) << system_->supervisorLog();

    const auto begun = armSession(demoPlan());
    EXPECT_EQ(begun.result(), "ok");
}

// The same with a second user of the test's own, made before the daemon starts (making an account
// takes a while on a busy machine).
class TwoUserPeerTrustTest : public PeerTrustTest {
protected:
    void prepareSystem(GuardianSystem&) override { otherUser_.emplace(); }
    uid_t otherUser() const { return otherUser_->uid(); }

private:
    std::optional<TestUser> otherUser_;
};

// Another user may run the signed application too, but holds at most four connections, greeted or
// silent: the enrolled user's application and agent still get theirs.
TEST_F(TwoUserPeerTrustTest, AnotherUserCannotTakeTheConnectionSlots) {
    auto other = system().startPeer(system().programs().applicationPeer, "other", otherUser());
    std::vector<DaemonLink> held;
    int refused = 0;
    for (int i = 0; i < 64; ++i) {
        if (auto opened = other->connect(5s)) {
            if (i % 2 == 0) {
                opened->hello();
            }
            held.push_back(std::move(*opened));
        } else {
            ++refused;
        }
    }
    EXPECT_EQ(held.size(), 4u);
    EXPECT_EQ(refused, 60);
    const auto begun = armSession(demoPlan());
    EXPECT_EQ(begun.result(), "ok");
    EXPECT_EQ(startApplication()->link(5s).hello().result(), "ok");
}

} // namespace
} // namespace quenlith::testing::guardian
