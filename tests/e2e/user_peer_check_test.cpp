// The product's programs are not dumpable, so a program of the same user may not read another's image,
// memory map or environment: it asks Guardian, which checks the process itself and vouches for the
// code it runs, for the asker's own user and the product's own programs only. And Guardian holds a
// peer that was not dumpable to staying so: one that makes itself dumpable (as code injected into it
// could) is refused at its next message.
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <filesystem>

#include "e2e_fixture.hpp"
#include "platform/proc/start_identity.hpp"

namespace quenlith::testing::guardian {
namespace {

using platform::json::Value;

class UserPeerCheckTest : public EnrolledGuardianTest {
protected:
    // What Guardian answers `asker` about process `pid` (start identity `start`) as `identifier`: the
    // vouched code, or {"refused": why}.
    static Value ask(const std::shared_ptr<RemotePeer>& asker, pid_t pid, std::int64_t start,
                     const std::string& identifier) {
        return asker->request({{"op", "client"}, {"call", "check_peer"}, {"pid", pid}, {"start_identity", start},
                               {"identifier", identifier}});
    }
};

TEST_F(UserPeerCheckTest, GuardianVouchesForAnUnwritableProgramOfTheAskersOwnUser) {
    const auto asker = startApplication();
    const auto other = system().startPeer(system().programs().applicationPeer, "other", system().user());
    const pid_t pid = other->pid();
    const auto start = platform::proc::startIdentity(pid);
    ASSERT_TRUE(start.has_value());
    const std::string identifier = "com.quenlith.app";

    // Its exec gave it the product's group and left it not dumpable; made dumpable again, its user may
    // write into it, and check it as well as Guardian could.
    ASSERT_EQ(other->request({{"op", "dumpable"}, {"value", true}}), Value::object());
    EXPECT_EQ(ask(asker, pid, *start, identifier).value("refused", ""), "the daemon refused it: writable");

    ASSERT_EQ(other->request({{"op", "dumpable"}, {"value", false}}), Value::object());
    const auto vouched = ask(asker, pid, *start, identifier);
    EXPECT_EQ(vouched.value("identifier", ""), identifier) << vouched.dump();
    EXPECT_EQ(vouched.value("executable", ""), std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe"));
    EXPECT_EQ(vouched.value("cd_hash", "").size(), 64u);

    struct Case {
        const char* name;
        std::int64_t start;
        std::string identifier;
        std::string refused;
    };
    for (const auto& c : {Case{"another program of the product", *start, "com.quenlith.runtime", "code"},
                          Case{"another process on the pid", *start + 1, identifier, "not_identified"}}) {
        EXPECT_EQ(ask(asker, pid, c.start, c.identifier).value("refused", ""), "the daemon refused it: " + c.refused)
            << c.name;
    }
    EXPECT_EQ(ask(asker, pid, *start, "com.example.other").value("refused", ""),
              "the daemon answered invalid_request");

    // Root may still attach; Guardian reads every thread for a tracer.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0);
    EXPECT_EQ(ask(asker, pid, *start, identifier).value("refused", ""), "the daemon refused it: traced");
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr), 0);
    ::waitpid(pid, nullptr, __WALL);
    ASSERT_EQ(::ptrace(PTRACE_DETACH, pid, nullptr, nullptr), 0);

    // A process of another user, however unwritable: never the asker's to ask about.
    const auto stranger = system().startPeer(system().programs().applicationPeer, "stranger", 65533);
    ASSERT_EQ(stranger->request({{"op", "dumpable"}, {"value", false}}), Value::object());
    const pid_t strangerPid = stranger->pid();
    EXPECT_EQ(ask(asker, strangerPid, platform::proc::startIdentity(strangerPid).value_or(0), identifier)
                  .value("refused", ""),
              "the daemon refused it: not_identified");
}

TEST_F(UserPeerCheckTest, AnApplicationThatMakesItselfDumpableIsRefusedAtItsNextMessage) {
    const auto app = startApplication();
    ASSERT_EQ(app->request({{"op", "dumpable"}, {"value", false}}), Value::object());
    auto link = greeted(app);
    EXPECT_EQ(link.status().result(), "ok");

    ASSERT_EQ(app->request({{"op", "dumpable"}, {"value", true}}), Value::object());
    const auto refused = link.call(S::status, platform::xpc::archive(Messages::statusRequest()));
    EXPECT_FALSE(refused.has_value());
    EXPECT_TRUE(eventually([&] { return refusals("writable") == 1; }, 15s, 50ms)) << system().supervisorLog();
}

// The installed agent is execute-only, so no process of its user may read it: a program of the product
// asks Guardian, which reads it as root and answers what the installed code is. It answers only for the
// product's programs at their installed places, and refuses an installation its user could read.
TEST_F(UserPeerCheckTest, GuardianChecksAnInstalledProgramItsUserMayNotRead) {
    const auto asker = startApplication();
    const std::string identifier = "com.quenlith.runtime";
    const std::string requirement = "anchor apple generic and certificate leaf[subject.OU] = \"7QK2M5ZR9W\" and "
                                    "identifier \"com.quenlith.runtime\"";
    const auto check = [&](const std::string& which, const std::string& required) {
        return asker->request(
            {{"op", "client"}, {"call", "check_installed"}, {"identifier", which}, {"requirement", required}});
    };
    const auto bundle = system().installedAgentBundle();
    const auto program = bundle / "Contents/MacOS/QuenlithRuntime";
    ASSERT_NE(::access(program.c_str(), F_OK), -1);

    const auto checked = check(identifier, requirement);
    EXPECT_EQ(checked.value("identifier", ""), identifier) << checked.dump();
    EXPECT_EQ(checked.value("executable", ""), program.string()) << checked.dump();
    EXPECT_EQ(checked.value("code", ""), bundle.string()) << checked.dump();
    EXPECT_EQ(checked.value("cd_hash", "").size(), 64u) << checked.dump();

    EXPECT_EQ(check(identifier, "anchor apple generic and identifier \"com.quenlith.app\"").value("refused", ""),
              "the daemon refused it: code");
    EXPECT_EQ(check("com.example.other", requirement).value("refused", ""), "the daemon answered invalid_request");

    // The same bundle sealed again with a program its user may read: Guardian no longer vouches for it.
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    system().programs().sign(bundle, identifier);
    EXPECT_EQ(check(identifier, requirement).value("refused", ""), "the daemon refused it: unsafe_installation");
}

} // namespace
} // namespace quenlith::testing::guardian
