// The installed runtime agent started by its user with QUENLITH_ROOT naming a folder of theirs, with
// trust anchors of theirs and a Guardian socket of theirs: started set-group-ID, it takes the root it is
// installed under all the same and asks that root's Guardian; the user's socket never sees a connection.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "guardian_system.hpp"
#include "installed_files.hpp"
#include "platform/proc/child_process.hpp"
#include "support/eventually.hpp"
#include "support/users_own_root.hpp"

namespace quenlith::testing::guardian {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A listening socket at `path`, as the service manager holds one for a job.
int listeningSocket(const stdfs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        throw std::runtime_error("cannot listen at " + path.string());
    }
    return fd;
}

TEST(RuntimeAgentSecureStart, ARootTheUserNamesIsIgnored) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the Guardian daemon runs as root; these tests need root";
    }
    GuardianSystem system(GuardianPrograms::withRealAgent());
    system.startSupervisor();
    const auto identity = platform::proc::identityOfUser(system.user());
    ASSERT_TRUE(identity) << identity.error();
    const auto home = system.makeUserHome();

    UsersOwnRoot own(home / "own-root", system.user(), identity->gid);
    own.trustAnchors(readText(system.programs().trustFile));
    own.listenAt(own.layout().serviceSocket("com.quenlith.policyd"));

    // Its preparation service's socket handed over as the service manager hands it; the user's variables
    // are all the rest of its environment.
    const auto service = system.root() / "peers/own-agent/com.quenlith.runtime.sock";
    makeFolders(service.parent_path());
    const int listener = listeningSocket(service);
    platform::proc::ChildOptions options;
    options.environment = own.environment();
    options.environment->push_back("PATH=/usr/bin:/bin");
    options.identity = *identity;
    options.workingDirectory = "/";
    options.output = platform::proc::ChildOutput::inherit;
    options.passedDescriptors = {listener};
    options.listenEnvironment = true;
    options.listenNames = {"com.quenlith.runtime"};
    auto agent = platform::proc::spawnChild(system.installedAgentBundle() / "Contents/MacOS/QuenlithRuntime", {}, options);
    ::close(listener);
    ASSERT_TRUE(agent.has_value());

    // Guardian unreachable or refusing it, the agent ends itself; the installed root's Guardian was
    // started by its connection and named it.
    const pid_t pid = agent->pid();
    const auto ended = agent->wait(60s);
    ASSERT_TRUE(ended.has_value()) << "the agent still runs";
    const std::string named = " pid=" + std::to_string(pid) + " uid=" + std::to_string(system.user());
    EXPECT_NE(system.supervisorLog().find(named), std::string::npos)
        << "the installed root's Guardian never heard from the agent:\n" << system.supervisorLog();
    EXPECT_TRUE(own.reached().empty()) << "the agent connected to the user's own Guardian socket";
}

} // namespace
} // namespace quenlith::testing::guardian
