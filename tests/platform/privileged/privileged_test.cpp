// Administrator rights: the evaluator's mapping of outcomes to results, the runner as root, and the
// test broker that stands in for the prompt.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "platform/privileged/administrator_runner.hpp"
#include "platform/privileged/administrator_script.hpp"
#include "platform/privileged/privilege_broker.hpp"
#include "platform/proc/child_process.hpp"
#include "support/temp_root.hpp"
#include "support/test_user.hpp"
#include "support/text_file.hpp"

namespace quenlith::testing::privileged {
namespace {

namespace p = platform::privileged;
using Kind = p::AdministratorOutcome::Kind;

std::string script(const std::string& command, const std::string& errorLines) {
    return "with timeout of 30 seconds\n    try\n        do shell script \"" + command +
           "\" with administrator privileges with prompt \"Allow?\"\n        return \"done\"\n"
           "    on error messageText number errorNumber\n" +
           errorLines + "        return \"other\"\n    end try\nend timeout";
}

// Answers every request with the outcome it was built with and keeps the requests, so a test can
// see both the result of the evaluator and what the evaluator asked for.
class FixedRunner final : public p::AdministratorRunner {
public:
    explicit FixedRunner(p::AdministratorOutcome outcome) : outcome_(std::move(outcome)) {}
    p::AdministratorOutcome run(const p::AdministratorRequest& request) override {
        requests.push_back(request);
        return outcome_;
    }
    quenlith::platform::layout::Layout commandLayout(const quenlith::platform::layout::Layout& caller) const override {
        return caller;
    }
    std::vector<p::AdministratorRequest> requests;

private:
    p::AdministratorOutcome outcome_;
};

TEST(AdministratorScriptEvaluatorTest, MapsEachOutcomeToTheFirstMatchingResult) {
    // The command is given with its quotes escaped, since it is pasted into an AppleScript string.
    // The two lines for 3 are there to show that the first match wins.
    const std::string source = script("echo \\\"hi\\\"", "        if errorNumber is -128 then return \"cancelled\"\n"
                                                         "        if errorNumber is 3 then return \"three\"\n"
                                                         "        if errorNumber is 3 then return \"shadowed\"\n"
                                                         "        if errorNumber is -60005 then return \"refused\"\n");
    struct Row {
        p::AdministratorOutcome outcome;
        const char* result;
    };
    // An exit status other than 0 becomes the error number, so 3 gives "three" and 4, which no
    // line names, falls through to "other". A dismissed prompt arrives as -128 and a refused
    // authorisation as -60005. A failed run matches none of the lines.
    for (const auto& row : std::vector<Row>{{{Kind::exited, 0, {}}, "done"},
                                            {{Kind::exited, 3, {}}, "three"},
                                            {{Kind::exited, 4, {}}, "other"},
                                            {{Kind::dismissed, 0, {}}, "cancelled"},
                                            {{Kind::notAuthorised, 0, {}}, "refused"},
                                            {{Kind::failed, 0, "gone"}, "other"}}) {
        FixedRunner runner(row.outcome);
        EXPECT_EQ(p::executeAdministratorScript(source, runner), row.result);
        ASSERT_EQ(runner.requests.size(), 1u);
        // The command reaches the runner with the escapes undone, together with the prompt and the
        // 30 seconds of the script's timeout.
        EXPECT_EQ(runner.requests[0], (p::AdministratorRequest{"echo \"hi\"", "Allow?", std::chrono::seconds(30)}));
    }
}

TEST(AdministratorRunnerTest, AsRootRunsTheCommandDirectly) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    TempRoot root;
    EXPECT_NE(dynamic_cast<p::DirectRunner*>(p::makeAdministratorRunner(root.layout()).get()), nullptr);
    p::DirectRunner runner;
    const auto marker = root.path() / "ran";
    // The status 7 shows that the exit code is passed on and not reduced to success or failure.
    // The prompt is empty because this runner asks nobody.
    EXPECT_EQ(runner.run({"id -u > '" + marker.string() + "'; exit 7", "", std::chrono::seconds(30)}),
              (p::AdministratorOutcome{Kind::exited, 7, {}}));
    EXPECT_EQ(readText(marker), "0\n");
}

// An unprivileged program under a test root gets its administrator rights from the broker, which
// answers as scripted and runs approved commands as root.
TEST(PrivilegeBrokerTest, AnswersTheAllowedUserAsScripted) {
    TempRoot root;
    // The clients below run as ordinary users, who must be able to enter the test root and execute
    // the copy placed in it.
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    const auto client = root.path() / "bin/privileged_test_client";
    std::filesystem::create_directories(client.parent_path());
    std::filesystem::copy_file(PRIVILEGED_TEST_CLIENT, client);
    std::filesystem::permissions(client, std::filesystem::perms(0755));
    const auto& allowed = testing::processTestUser(0);
    const auto& another = testing::processTestUser(1);
    // The answers are used up in order, one for each request of the allowed user, and the last one
    // stays in force when they run out.
    auto broker = p::PrivilegeBroker::start(root.layout(), allowed.uid(),
                                            {p::BrokerAnswer::approve, p::BrokerAnswer::dismiss, p::BrokerAnswer::deny});
    ASSERT_TRUE(broker.has_value()) << broker.error();
    struct stat folder {};
    ASSERT_EQ(::stat(p::privilegeBrokerSocket(root.layout()).parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, 0u);

    const auto marker = root.path() / "ran-as";
    // Runs the client as the given user with a command that would leave the marker, and returns
    // the line the client prints. The variable in its environment leads it to the broker of this
    // test root.
    auto ask = [&](const testing::TestUser& user) {
        platform::proc::ChildOptions options;
        options.environment = {"QUENLITH_ROOT=" + root.path().string()};
        options.identity = platform::proc::ChildIdentity{user.uid(), user.gid(), {}};
        options.output = platform::proc::ChildOutput::capture;
        options.timeLimit = std::chrono::seconds(60);
        return platform::proc::runChild(client, {"id -u > '" + marker.string() + "'; exit 5"}, options).output;
    };
    EXPECT_EQ(ask(allowed), "exited 5\n");
    EXPECT_EQ(readText(marker), "0\n");
    // Without this the check at the end would find the marker of the approved run. With it, a
    // marker there would mean that a dismissed, denied or foreign request had been carried out.
    std::filesystem::remove(marker);
    EXPECT_EQ(ask(allowed), "dismissed 0\n");
    EXPECT_EQ(ask(allowed), "not_authorised 0\n");
    EXPECT_EQ(ask(allowed), "not_authorised 0\n") << "the last answer repeats";
    EXPECT_EQ(ask(another), "failed 0\n") << "another user is turned away";
    EXPECT_FALSE(std::filesystem::exists(marker));

    const auto served = (*broker)->served();
    // Five requests were made and four are recorded: the one from the other user is not among
    // them.
    ASSERT_EQ(served.size(), 4u);
    EXPECT_EQ(served[0].request.prompt, "Testing needs permission.");
    EXPECT_EQ(served[0].answer, p::BrokerAnswer::approve);
    EXPECT_EQ(served[1].answer, p::BrokerAnswer::dismiss);

    // Only under a test root.
    EXPECT_FALSE(p::PrivilegeBroker::start(platform::layout::Layout(), allowed.uid(), {}).has_value());
}

// The broker stands in for the real prompt in this too: a command it runs as root names the Layout its
// root starter gave it, never the root prefix or tool folder of an unprivileged caller's environment.
TEST(PrivilegeBrokerTest, ACommandNamesTheBrokersLayoutNeverTheCallers) {
    TempRoot root;
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    const auto client = root.path() / "bin/privileged_test_client";
    std::filesystem::create_directories(client.parent_path());
    std::filesystem::copy_file(PRIVILEGED_TEST_CLIENT, client);
    std::filesystem::permissions(client, std::filesystem::perms(0755));
    // The broker's tool folder differs from the one in the caller's environment while the root is
    // the same for both, so the second line printed is what tells the two layouts apart.
    const platform::layout::Layout brokers(root.path(), root.path() / "root-tools");
    const auto& user = testing::processTestUser();
    auto broker = p::PrivilegeBroker::start(brokers, user.uid(), {p::BrokerAnswer::approve});
    ASSERT_TRUE(broker.has_value()) << broker.error();

    const auto evilTools = root.path() / "home/u/tools";
    platform::proc::ChildOptions options;
    options.environment = {"QUENLITH_ROOT=" + root.path().string(), "QUENLITH_TOOL_DIR=" + evilTools.string()};
    options.identity = platform::proc::ChildIdentity{user.uid(), user.gid(), {}};
    options.output = platform::proc::ChildOutput::capture;
    options.timeLimit = std::chrono::seconds(60);
    EXPECT_EQ(platform::proc::runChild(client, {"--command-layout"}, options).output,
              root.path().string() + "\n" + (root.path() / "root-tools").string() + "\n");

    // A caller as root keeps its own Layout (it runs the command itself).
    options.identity.reset();
    EXPECT_EQ(platform::proc::runChild(client, {"--command-layout"}, options).output,
              root.path().string() + "\n" + evilTools.string() + "\n");
}

} // namespace
} // namespace quenlith::testing::privileged
