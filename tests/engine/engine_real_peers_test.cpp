/*
 * Runs the agent and its client as separate processes over a Unix socket and checks from both ends
 * who gets served. The fixture lays out a temporary root with the trust file and a scripted route;
 * startAgent spawns a server and waits until its log reports listening, and client runs one
 * request to its end. The tests judge by the client's exit status, 0 when served and 3 when
 * refused, and by the control lines in the current agent's log, which show whether a request was
 * read.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/proc/child_process.hpp"
#include "support/eventually.hpp"
#include "support/runnable_copy.hpp"
#include "support/temp_root.hpp"
#include "support/test_user.hpp"
#include "support/text_file.hpp"

// The control socket between real processes: the stand-in agent signed as the runtime agent, the
// client signed as the application, and an unsigned build of the same program, all checked by the
// product's own peer checks under a temporary root that trusts the build's signing anchor.
namespace quenlith::engine::test {
namespace {

namespace stdfs = std::filesystem;
namespace proc = platform::proc;
using namespace std::chrono_literals;

constexpr const char* kRequest = R"({"path":"/api/models/status","body":{}})";

class RealPeers : public ::testing::Test {
protected:
    RealPeers() {
        // Mode 0755 lets other users pass through the root, which the client run as another user
        // needs to reach the socket and its own copy of the program.
        stdfs::permissions(root_.path(), stdfs::perms(0755));
        const auto trust = root_.layout().trustAnchors();
        stdfs::create_directories(trust.parent_path());
        stdfs::copy_file(QUENLITH_BUILD_TRUST_FILE, trust);
        stdfs::permissions(trust, stdfs::perms(0644));
        socket_ = root_.path() / "group" / "runtime-v1.sock";
        script_ = root_.path() / "script.json";
        std::ofstream(script_) << R"({"routes":{"/api/models/status":{"status":200,"payload":{"state":"ready"}}}})";
    }
    ~RealPeers() override {
        // Runs before the members are destroyed, so a surviving agent is gone before root_ is torn
        // down. A reaped child is skipped, because its process id may already belong to another
        // process.
        if (agent_ && !agent_->reaped()) {
            agent_->signal(SIGKILL);
            agent_->wait();
        }
    }

    std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
        std::vector<std::string> out{"PATH=/usr/bin:/bin", "QUENLITH_ROOT=" + root_.path().string()};
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }

    // Starts `program` as the agent and waits until it listens.
    bool startAgent(const stdfs::path& program, std::vector<std::string> extraEnvironment = {}) {
        // A fresh log for each start keeps the counts of controlLines about the current agent: the
        // second server of a test writes agent-2.log and starts again from zero.
        log_ = root_.path() / ("agent-" + std::to_string(++agents_) + ".log");
        proc::ChildOptions options;
        options.environment = environment(std::move(extraEnvironment));
        options.output = proc::ChildOutput::inherit;
        auto child = proc::spawnChild(program,
                                      {"agent", "--socket", socket_.string(), "--prepare-socket",
                                       (root_.path() / "run" / "runtime.sock").string(), "--log", log_.string(),
                                       "--script", script_.string(), "--deadline-ms", "3000"},
                                      options);
        if (!child) {
            return false;
        }
        // Stored before the wait, so the destructor also kills a child that started but never came
        // to listen.
        agent_.emplace(std::move(*child));
        // The wait also ends when the child exits early; the reaped check then turns that into
        // false, so a server that failed at start is reported without waiting for the full
        // timeout.
        return testing::eventually([&] { return controlLines("listening") == 1 || agent_->poll().has_value(); }) &&
               !agent_->reaped();
    }

    // Opens the log anew on each call and counts matching lines, not matches. A log that does not
    // exist yet gives 0, which startAgent relies on while the agent is still starting.
    std::size_t controlLines(const std::string& needle = "\"channel\":\"control\"") const {
        std::ifstream in(log_);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            n += line.find(needle) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // Runs the client program once: its exit status and output.
    proc::ChildResult client(const stdfs::path& program, std::vector<std::string> arguments,
                             std::vector<std::string> extraEnvironment = {},
                             std::optional<proc::ChildIdentity> as = std::nullopt) {
        proc::ChildOptions options;
        options.environment = environment(std::move(extraEnvironment));
        options.output = proc::ChildOutput::capture;
        options.timeLimit = 30s;
        options.identity = std::move(as);
        arguments.insert(arguments.end(), {"--socket", socket_.string(), "--body", kRequest});
        return proc::runChild(program, arguments, options);
    }

    stdfs::path runnable(const stdfs::path& program) const { return testing::runnableCopy(program, root_.path() / "programs"); }

    // A library of the user's own, for LD_PRELOAD.
    stdfs::path userLibrary() const {
        const auto inject = root_.path() / "inject" / "libinject.so";
        if (!stdfs::exists(inject)) {
            // Takes a real shared library that this process has already loaded. The path is the
            // last column of a maps line and starts at the first slash, so substr(at) is the whole
            // path. A library may be mapped in several segments, hence the break: a second
            // copy_file onto the same target would throw. If no line matches, the returned path
            // does not exist.
            std::ifstream maps("/proc/self/maps");
            for (std::string line; std::getline(maps, line);) {
                if (const auto at = line.find('/'); at != std::string::npos && line.find("libgcc_s.so") != std::string::npos) {
                    stdfs::create_directories(inject.parent_path());
                    stdfs::copy_file(line.substr(at), inject);
                    break;
                }
            }
        }
        return inject;
    }

    testing::TempRoot root_;
    stdfs::path socket_;
    stdfs::path script_;
    stdfs::path log_;
    int agents_ = 0;
    std::optional<proc::Child> agent_;
};

TEST_F(RealPeers, OnlyTheSignedApplicationOfThisUserIsServed) {
    ASSERT_TRUE(startAgent(ENGINE_TEST_AGENT));
    const auto served = client(ENGINE_TEST_APP, {"request"});
    ASSERT_EQ(served.terminationStatus(), 0) << served.output;
    EXPECT_NE(served.output.find(R"("state":"ready")"), std::string::npos) << served.output;
    // Sets the baseline: one served request leaves one control line. The refused clients below
    // talk to the same agent, so the count must stay at 1, not 0.
    EXPECT_EQ(controlLines(), 1u);

    ASSERT_TRUE(stdfs::exists(userLibrary()));
    struct Case {
        const char* name;
        stdfs::path program;
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        bool otherUser;
    };
    const std::vector<Case> cases = {
        {"an unsigned program", ENGINE_TEST_UNSIGNED, {"request"}, {}, false},
        {"the application with a library of the user preloaded", ENGINE_TEST_APP, {"request"},
         {"LD_PRELOAD=" + userLibrary().string()}, false},
        {"the application as another user", runnable(ENGINE_TEST_APP), {"request"}, {}, true},
    };
    // Another user may reach the socket: the refusal is the check's, not the file modes'.
    stdfs::permissions(socket_.parent_path(), stdfs::perms(0711));
    // Connecting to a Unix socket on Linux takes write permission on the socket and search
    // permission on its directories, which 0666 and 0711 give.
    stdfs::permissions(socket_, stdfs::perms(0666));
    for (const auto& c : cases) {
        std::optional<proc::ChildIdentity> as;
        if (c.otherUser) {
            auto nobody = proc::identityOfUser(quenlith::testing::processTestUser().uid());
            ASSERT_TRUE(nobody.has_value());
            as = *nobody;
        }
        const auto refused = client(c.program, c.arguments, c.environment, as);
        EXPECT_EQ(refused.terminationStatus(), 3) << c.name << ": " << refused.output;
        EXPECT_EQ(controlLines(), 1u) << c.name << ": closed before anything was read";
    }

    // The signed application whose child writes the frame: the agent closes without reading it.
    const auto forked = client(ENGINE_TEST_APP, {"fork-request"});
    EXPECT_EQ(forked.output, "closed\n") << forked.output;
    EXPECT_EQ(controlLines(), 1u);
}

TEST_F(RealPeers, ATracedApplicationIsRefused) {
    ASSERT_TRUE(startAgent(ENGINE_TEST_AGENT));
    // The client holds until this file appears, which leaves time to attach the tracer before it
    // connects. client() would not do here, since it returns only after the program has ended.
    const auto go = root_.path() / "go";
    proc::ChildOptions options;
    options.environment = environment();
    options.output = proc::ChildOutput::discard;
    auto traced = proc::spawnChild(ENGINE_TEST_APP,
                                   {"request", "--wait-for", go.string(), "--socket", socket_.string(), "--body", kRequest},
                                   options);
    ASSERT_TRUE(traced.has_value());
    // PTRACE_SEIZE attaches without stopping the process, so the client runs on and reaches the
    // peer check while traced.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, traced->pid(), nullptr, nullptr), 0) << std::strerror(errno);
    std::ofstream(go) << "";
    const auto exit = traced->wait(30s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->terminationStatus(), 3);
    EXPECT_EQ(controlLines(), 0u);
}

// The client's own checks of the server: a program that is not the agent, an agent with a preloaded
// library, a traced agent. None of them reads a byte of the request.
TEST_F(RealPeers, TheClientRefusesAServerThatIsNotTheAgent) {
    struct Case {
        const char* name;
        stdfs::path program;
        std::vector<std::string> environment;
        bool trace;
    };
    const std::vector<Case> cases = {
        {"an unsigned server", ENGINE_TEST_UNSIGNED, {}, false},
        {"the application's signature", ENGINE_TEST_APP, {}, false},
        {"the agent with a library of the user preloaded", ENGINE_TEST_AGENT, {"LD_PRELOAD=" + userLibrary().string()}, false},
        {"a traced agent", ENGINE_TEST_AGENT, {}, true},
    };
    for (const auto& c : cases) {
        // Each case starts its own server on the same socket path, so the previous one has to be
        // dead and collected first, which the end of the loop sees to.
        ASSERT_TRUE(startAgent(c.program, c.environment)) << c.name;
        if (c.trace) {
            ASSERT_EQ(::ptrace(PTRACE_SEIZE, agent_->pid(), nullptr, nullptr), 0) << std::strerror(errno);
        }
        const auto refused = client(ENGINE_TEST_APP, {"request"});
        EXPECT_EQ(refused.terminationStatus(), 3) << c.name << ": " << refused.output;
        EXPECT_EQ(controlLines(), 0u) << c.name << ": the server read no request";
        agent_->signal(SIGKILL);
        agent_->wait();
        agent_.reset();
    }
}

} // namespace
} // namespace quenlith::engine::test
