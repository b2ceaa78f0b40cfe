// Whose programs the daemon judges: every user's on the installed product, only the listed users' under
// a test's root, and a scope file that anybody but root could have written narrows nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "identity_fixture.hpp"
#include "policy_identity/policy_judged_users.hpp"
#include "policy_identity/system_policy_process_inventory.hpp"

using namespace quenlith::policyd;
using namespace quenlith::testing::identity;
using quenlith::platform::layout::Layout;

namespace {

TEST(JudgedUsers, TheFilesFormIsOneUidALine) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::set<uid_t>> judged; // none: not in the file's form
    };
    std::string tooMany;
    for (uid_t uid = 1000; uid < 1000 + PolicyJudgedUsers::maximumListedUsers + 1; ++uid) {
        tooMany += std::to_string(uid) + "\n";
    }
    const std::vector<Case> cases{
        {"two users", "20001\n20002\n", std::set<uid_t>{20001, 20002}},
        {"no final newline", "20001", std::set<uid_t>{20001}},
        {"nobody", "", std::set<uid_t>{}},
        {"a blank line", "20001\n\n20002\n", std::nullopt},
        {"a space", "20001 \n", std::nullopt},
        {"a sign", "+20001\n", std::nullopt},
        {"a leading zero", "020001\n", std::nullopt},
        {"beyond 32 bits", "4294967296\n", std::nullopt},
        {"a name", "qt20001\n", std::nullopt},
        {"more users than a scope holds", tooMany, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = PolicyJudgedUsers::parse(c.text);
        ASSERT_EQ(parsed.has_value(), c.judged.has_value());
        if (!parsed) {
            continue;
        }
        EXPECT_FALSE(parsed->everyUser());
        for (const uid_t uid : {uid_t{499}, uid_t{500}, uid_t{20001}, uid_t{20002}, uid_t{20003}}) {
            EXPECT_EQ(parsed->includes(uid), uid >= 500 && c.judged->contains(uid)) << uid;
        }
    }
    // Without a scope: every user from 500 up, never a system account.
    EXPECT_TRUE(PolicyJudgedUsers().everyUser());
    EXPECT_FALSE(PolicyJudgedUsers().includes(499));
    EXPECT_TRUE(PolicyJudgedUsers().includes(500));
    EXPECT_TRUE(PolicyJudgedUsers().includes(65534));
    EXPECT_EQ(PolicyJudgedUsers::parse("499\n")->includes(499), false) << "a scope never adds a system account";
}

// The installed product is laid out at "/": it has no scope, however its root is spelled, so nothing
// a user or an administrator writes narrows what a session judges.
TEST(JudgedUsers, TheInstalledProductHasNoScopeAndJudgesEveryUser) {
    SigningRoot root;
    const auto link = root.path("machine-root");
    stdfs::create_directory_symlink("/", link);
    for (const auto& machine : {Layout(), Layout("/"), Layout("//"), Layout("/tmp/.."), Layout(link)}) {
        SCOPED_TRACE(machine.root().string());
        EXPECT_EQ(machine.judgedUsersScope(), std::nullopt);
        EXPECT_TRUE(PolicyJudgedUsers::of(machine).everyUser());
    }
    const auto scope = root.layout().judgedUsersScope();
    ASSERT_TRUE(scope.has_value());
    EXPECT_EQ(*scope, root.path("etc/quenlith-judged-users"));
    EXPECT_TRUE(PolicyJudgedUsers::of(root.layout()).everyUser()) << "a test root without the file judges everyone";
}

// Only a file that nobody but root could have written narrows the judgement; any other narrows nothing
// (a user who could plant one would exempt their own programs).
TEST(JudgedUsers, AScopeThatAnotherUserCouldHaveWrittenNarrowsNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "files of other users are made by root";
    }
    const std::string listed = std::to_string(ownUser()) + "\n";
    struct Case {
        const char* name;
        std::function<void(const SigningRoot&, const stdfs::path&)> make;
        bool narrows;
    };
    const std::vector<Case> cases{
        {"root's, 0644", [&](const SigningRoot& r, const stdfs::path&) { r.writeFile("etc/quenlith-judged-users", listed); },
         true},
        {"a user's", [&](const SigningRoot& r, const stdfs::path& file) {
             r.writeFile("etc/quenlith-judged-users", listed);
             ASSERT_EQ(::chown(file.c_str(), ownUser(), ownUser()), 0);
         }, false},
        {"writable by everyone", [&](const SigningRoot& r, const stdfs::path&) {
             r.writeFile("etc/quenlith-judged-users", listed, stdfs::perms(0666));
         }, false},
        {"in a folder a user may write", [&](const SigningRoot& r, const stdfs::path&) {
             r.writeFile("etc/quenlith-judged-users", listed);
             stdfs::permissions(r.path("etc"), stdfs::perms(0777));
         }, false},
        {"a link to root's file", [&](const SigningRoot& r, const stdfs::path& file) {
             r.writeFile("etc/real-list", listed);
             stdfs::create_symlink(r.path("etc/real-list"), file);
         }, false},
        {"a folder", [&](const SigningRoot& r, const stdfs::path& file) {
             r.makeFolders(file);
         }, false},
        {"not in the form", [&](const SigningRoot& r, const stdfs::path&) {
             r.writeFile("etc/quenlith-judged-users", "everyone but me\n");
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SigningRoot root;
        const auto file = *root.layout().judgedUsersScope();
        root.makeFolders(file.parent_path());
        c.make(root, file);
        const auto judged = PolicyJudgedUsers::of(root.layout());
        EXPECT_EQ(!judged.everyUser(), c.narrows);
        EXPECT_TRUE(judged.includes(ownUser()));
        EXPECT_EQ(judged.includes(otherUser()), !c.narrows);
    }
}

// The daemon's scan leaves out the programs of users outside its root's scope, and sees them again
// once the scope names them: the file is read at each scan.
TEST(JudgedUsers, TheScanSkipsTheProgramsOfUsersOutsideTheScope) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "processes of test users are started by root";
    }
    SigningRoot root;
    const auto program = root.installProgram("opt/tools/plain");
    auto own = startProcess(program, {"sleep"}, ownUser());
    auto other = startProcess(program, {"sleep"}, otherUser());
    SystemPolicyProcessInventory inventory(std::make_shared<PolicyProcessIdentityResolver>(root.layout()));
    const auto seen = [&] {
        std::set<pid_t> pids;
        const auto coverage = inventory.coverageSnapshot({}, {std::string(64, 'a')});
        EXPECT_TRUE(coverage.has_value());
        for (const auto& observation : coverage ? coverage->observations : std::vector<quenlith::policy::PolicyProcessObservation>{}) {
            if (observation.pid == own.pid() || observation.pid == other.pid()) {
                pids.insert(observation.pid);
            }
        }
        return pids;
    };
    EXPECT_EQ(seen(), (std::set<pid_t>{own.pid(), other.pid()})) << "no scope: every user";
    root.writeFile("etc/quenlith-judged-users", std::to_string(ownUser()) + "\n");
    EXPECT_EQ(seen(), (std::set<pid_t>{own.pid()}));
    root.writeFile("etc/quenlith-judged-users", std::to_string(ownUser()) + "\n" + std::to_string(otherUser()) + "\n");
    EXPECT_EQ(seen(), (std::set<pid_t>{own.pid(), other.pid()}));
}

} // namespace
