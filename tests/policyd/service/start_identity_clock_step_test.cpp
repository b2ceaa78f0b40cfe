// A process's start identity is read from /proc/<pid>/stat alone, on the boot clock: a step of the wall
// clock (which makes the kernel move btime of /proc/stat) changes no consumer's answer. Shown in a
// private mount namespace whose /proc/stat carries a btime one hour later.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "engine_fixture.hpp"
#include "platform/codesign/code_signing.hpp"
#include "platform/proc/start_identity.hpp"
#include "platform/xpc/peer.hpp"
#include "policy_identity/policy_process_identity_resolver.hpp"
#include "policy_shared/protocol/policy_maintenance_owner.hpp"
#include "policyd/service/system_policy_engine_service.hpp"

using namespace quenlith::policyd;
using namespace quenlith::testing::engine;
namespace proc = quenlith::platform::proc;

namespace {

// What every consumer says of the agent process.
struct Answers {
    std::int64_t identity = 0;              // the one function
    std::uint64_t ownerIdentity = 0;        // a data-removal owner's identity
    bool ownerGone = true;                  // its fence, against the identity recorded before
    std::vector<PolicyEngineInstance> engines; // the engine bindings (uid, pid, start)
    std::uint64_t observed = 0;             // the process scan's observation (a pending termination's match)
    std::int64_t peer = 0;                  // a connection's peer
    std::int64_t runningCode = 0;           // the code-signing check of a running process
    bool operator==(const Answers&) const = default;
};

// Flattens the answers to text, because the child can hand its result to the parent only as bytes
// through a pipe; both sides are then compared as strings.
std::string describe(const Answers& a) {
    std::ostringstream out;
    out << a.identity << " " << a.ownerIdentity << " " << a.ownerGone << " " << a.engines.size() << " " << a.observed
        << " " << a.peer << " " << a.runningCode;
    for (const auto& e : a.engines) {
        out << " engine:" << e.pid << ":" << e.start;
    }
    return out.str();
}

// A lookup that fails leaves 0 or an empty list instead of stopping, so a consumer that breaks
// after the step shows up as a difference in the text. The caller passes the same recordedOwner
// before and after the step.
Answers answersFor(const SigningRoot& root, pid_t pid, std::uint64_t recordedOwner) {
    Answers a;
    a.identity = proc::startIdentity(pid).value_or(0);
    a.ownerIdentity = quenlith::policy::PolicyMaintenanceOwner::startIdentity(pid, ownUser()).value_or(0);
    a.ownerGone = quenlith::policy::PolicyMaintenanceOwner::isDefinitelyGone(pid, ownUser(), recordedOwner);
    // The service, the resolver and the signing check are built anew on each call, so the child
    // asks objects made after its mount.
    const SystemPolicyEngineService engine(root.layout());
    a.engines = engine.instances(PolicyEngineJob::runtime).value_or(std::vector<PolicyEngineInstance>{});
    const PolicyProcessIdentityResolver resolver(root.layout());
    if (const auto observation = resolver.resolve(pid, {})) {
        a.observed = observation->startIdentity;
    }
    if (const auto peer = quenlith::platform::xpc::peerFromCredentials(pid, ownUser(), ownUser())) {
        a.peer = peer->identity().startIdentity;
    }
    const quenlith::platform::codesign::CodeSigning signing(root.layout());
    if (const auto running = signing.runningCode(pid, quenlith::platform::codesign::Validation::signatureOnly)) {
        a.runningCode = running->startIdentity;
    }
    return a;
}

// /proc/stat with its btime moved by `seconds`.
std::string movedStat(long seconds) {
    std::ifstream in("/proc/stat");
    std::ostringstream out;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("btime ")) {
            // The number starts after the six characters of "btime ": with 3600 seconds, "btime
            // 1000" becomes "btime 4600". Other lines pass through unchanged.
            line = "btime " + std::to_string(std::stol(line.substr(6)) + seconds);
        }
        out << line << "\n";
    }
    return out.str();
}

// Gives 0 if no btime line is found.
long btime() {
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("btime ")) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

} // namespace

// Takes the answers once in the normal namespace and once in a child that sees the moved btime,
// with the same agent process running throughout.
TEST(StartIdentity, AWallClockStepChangesNoConsumersAnswer) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a private mount namespace needs root";
    }
    SigningRoot root;
    const auto executable = installAgent(root) / "Contents/MacOS/QuenlithRuntime";
    auto agent = startProcess(executable, {"sleep"});
    const auto recorded = static_cast<std::uint64_t>(proc::startIdentity(agent.pid()).value_or(0));
    const Answers before = answersFor(root, agent.pid(), recorded);
    // The checks on the first answers come before the comparison, since two sets of failed lookups
    // would also be equal.
    ASSERT_NE(before.identity, 0);
    EXPECT_FALSE(before.ownerGone);
    ASSERT_EQ(before.engines.size(), 1u);
    EXPECT_EQ(before.observed, recorded);
    EXPECT_EQ(before.peer, before.identity);
    EXPECT_EQ(before.runningCode, before.identity);

    const auto fakeStat = root.path("moved-stat");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the child mounts it.
    std::ofstream(fakeStat) << movedStat(3600);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // The namespace change is confined to the child, so the parent and the rest of the machine
    // keep the real /proc/stat.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        // Read before the mount, to prove afterwards that the bound file is the one being seen.
        const long original = btime();
        // The order counts: unshare gives the child its own mount table, the recursive private
        // setting stops mounts from spreading back, and only then is the file bound over
        // /proc/stat. A failure at any step, or a btime that did not move by 3600, ends with
        // status 77, which the parent turns into a skip.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(fakeStat.c_str(), "/proc/stat", nullptr, MS_BIND, nullptr) != 0 || btime() != original + 3600) {
            ::_exit(77);
        }
        const std::string text = describe(answersFor(root, agent.pid(), recorded));
        ssize_t ignored = ::write(report[1], text.data(), text.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(report[1]);
    std::string after;
    char buffer[512];
    // read gives 0 only when no write end is open, which is why the parent closes its own copy
    // first; the child's goes when it exits.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        after.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, so the child cannot be stuck on a full pipe while
    // the parent waits for it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "this machine gives no private mount namespace to move btime in";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Equal text means that no consumer's answer moved with btime.
    EXPECT_EQ(after, describe(before)) << "identity, fence, engine binding, observation, peer, running code";
}
