// The kernel's word that a process started as one of our programs: it holds the product's group, which
// only an exec of the installed set-group-ID file gives; or it is the application's interface process,
// the only child of such a process, which gave the group up.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "identity_fixture.hpp"
#include "platform/fs/at.hpp"
#include "platform/proc/process_stat.hpp"
#include "policy_identity/policy_product_group.hpp"
#include "policy_identity/policy_program_proof.hpp"
#include "support/product_group.hpp"
#include "support/test_user.hpp"

namespace {

using namespace quenlith::policyd;
using namespace quenlith::testing::identity;
using Forks = PolicyProgramProof::Forks;

bool proven(pid_t pid, gid_t group, Forks forks) {
    const auto directory = quenlith::platform::fs::openDirectory("/proc/" + std::to_string(pid));
    return directory && PolicyProgramProof::isProven(directory->get(), pid, group, forks);
}

std::vector<pid_t> childrenOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child = 0; file >> child;) {
        children.push_back(child);
    }
    return children;
}

TEST(ProgramProof, AProcessIsProvenOnlyByTheGroupItsExecGave) {
    SigningRoot root;
    const gid_t group = quenlith::testing::productGroup(root.layout());
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> install;
        bool proven;
    };
    const std::vector<Case> cases = {
        {"installed set-group-ID in the product's group",
         [&](const stdfs::path& p) { quenlith::testing::installAsProductProgram(p, root.layout()); }, true},
        {"execute-only, not set-group-ID", [](const stdfs::path& p) { stdfs::permissions(p, stdfs::perms(0711)); },
         false},
        {"set-group-ID in another group", [](const stdfs::path& p) { quenlith::testing::shipAsProductProgram(p); },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto program = root.installProgram("opt/proof/program-" + std::to_string(n++));
        c.install(program);
        auto child = startProcess(program, {"sleep"});
        EXPECT_EQ(proven(child.pid(), group, Forks::none), c.proven);
    }
}

// Guardian's own check of the product's group: a group an account belongs to vouches for none of our
// programs, whether the account is listed in it or takes it as its primary group after the product was
// installed (a primary member is listed nowhere in the group's entry); the refusal says so, naming the
// group and the account. Once the account is gone the group vouches again.
TEST(ProductGroupCheck, AGroupAnAccountBelongsToVouchesForNoneOfOurPrograms) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making groups and accounts needs root";
    }
    SigningRoot root;
    const auto name = PolicyProductGroup::name(root.layout());
    const gid_t group = quenlith::testing::productGroup(root.layout());
    EXPECT_EQ(PolicyProductGroup::check(root.layout()), group);
    const struct {
        const char* name;
        bool primary;
        std::string said; // followed by the account's name
    } cases[] = {
        {"an account's primary group", true, "is the primary group of "},
        {"a listed member", false, "lists "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            const quenlith::testing::TestUser account({}, c.primary ? std::vector<std::string>{}
                                                                    : std::vector<std::string>{name},
                                                      c.primary ? std::optional<std::string>(name) : std::nullopt);
            const auto checked = PolicyProductGroup::check(root.layout());
            ASSERT_FALSE(checked.has_value());
            EXPECT_NE(checked.error().find("the product's group " + name + " (gid " + std::to_string(group) + ") " +
                                           c.said + account.name()),
                      std::string::npos)
                << checked.error();
            EXPECT_NE(checked.error().find("Guardian takes no process for ours"), std::string::npos) << checked.error();
            EXPECT_EQ(PolicyProductGroup::lookup(root.layout()), std::nullopt);
        }
        EXPECT_EQ(PolicyProductGroup::check(root.layout()), group);
    }
}

// The application's split: the process its exec started holds the group; its one child gave it up and is
// proven only as the application's interface, while it is that process's only child.
TEST(ProgramProof, TheInterfaceProcessIsProvenOnlyAsItsParentsOnlyChild) {
    SigningRoot root;
    const gid_t group = quenlith::testing::productGroup(root.layout());
    const auto program = root.installProgram("opt/proof/split", INTERFACE_SPLIT_PROBE);
    quenlith::testing::installAsProductProgram(program, root.layout());
    const auto shared = root.path("shared");
    root.makeFolders(shared);
    stdfs::permissions(shared, stdfs::perms(0777));
    for (const bool sibling : {false, true}) {
        SCOPED_TRACE(sibling ? "with a sibling made by CLONE_PARENT" : "alone");
        const auto ready = shared / (sibling ? "ready-sibling" : "ready");
        std::vector<std::string> arguments{ready.string()};
        if (sibling) {
            arguments.push_back("--sibling");
        }
        auto keeper = startProcess(program, arguments);
        ASSERT_TRUE(eventually([&] { return stdfs::exists(ready) && stdfs::file_size(ready) > 0; }));
        pid_t interface = 0;
        std::ifstream(ready) >> interface;
        ASSERT_GT(interface, 0);
        if (sibling) {
            ASSERT_TRUE(eventually([&] { return childrenOf(keeper.pid()).size() == 2; }));
        }
        EXPECT_TRUE(proven(keeper.pid(), group, Forks::none)) << "the process the exec started keeps the group";
        const auto credentials = [&] {
            const auto directory = quenlith::platform::fs::openDirectory("/proc/" + std::to_string(interface));
            return PolicyProgramProof::read(directory->get());
        }();
        ASSERT_TRUE(credentials);
        EXPECT_NE(credentials->saved, group) << "the interface process gave the group up";
        EXPECT_NE(credentials->effective, group);
        EXPECT_FALSE(proven(interface, group, Forks::none));
        EXPECT_EQ(proven(interface, group, Forks::applicationInterface), !sibling);
        for (const pid_t child : childrenOf(keeper.pid())) {
            if (child != interface) {
                EXPECT_FALSE(proven(child, group, Forks::applicationInterface)) << "the sibling";
            }
        }
        // The sibling goes first: nothing ends it with its parent.
        for (const pid_t child : childrenOf(keeper.pid())) {
            if (child != interface) {
                ::kill(child, SIGKILL);
            }
        }
        // The interface process ends with the process that keeps the group.
        keeper.signal(SIGKILL);
        keeper.wait(std::chrono::seconds(10));
        EXPECT_TRUE(eventually([&] {
            const auto stat = quenlith::platform::proc::readProcessStat(interface);
            return !stat || stat->isZombie();
        }));
    }
}

} // namespace
