// The lifecycle client's entry rules and decisions.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/log/logger.hpp"
#include "policy_lifecycle/policy_lifecycle_client.hpp"
#include "support/temp_root.hpp"

namespace quenlith::lifecycle {
namespace {

namespace client = PolicyLifecycleClient;
using policy::PolicyProductScope;

TEST(LifecycleClient, EachBuildTakesOnlyItsActionsAndRefusesOthersWithoutALogLine) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the refusals after the root check need root";
    }
    testing::TempRoot root;
    auto sink = std::make_shared<platform::log::CapturingSink>();
    PolicyLifecycleClientContext context;
    context.layout = root.layout();
    context.logSink = sink;
    context.executable = root.path() / "pkg" / "QuenlithProductLifecycle";
    struct Case {
        const char* action;
        bool legacy;
        bool accepted;
    };
    const Case cases[] = {
        {"reconcile-and-prepare", false, true},     {"reconcile-and-prepare", true, true},
        {"apply-and-commit-current", false, true},  {"apply-and-commit-current", true, true},
        {"cleanup-user-current", false, true},      {"cleanup-user-current", true, false},
        {"probe-product-maintenance", false, false}, {"probe-product-maintenance", true, true},
        {"", false, false},                         {"reconcile-and-prepare ", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client::acceptsAction(c.action, c.legacy), c.accepted) << c.action << " " << c.legacy;
        if (!c.accepted) {
            sink->clear();
            EXPECT_EQ(client::run(c.action, c.legacy, context), client::exitUsage) << c.action;
            EXPECT_TRUE(sink->messages().empty()) << c.action;
        }
    }
    // An accepted action whose package resources are missing fails after its started line.
    sink->clear();
    EXPECT_EQ(client::run("reconcile-and-prepare", false, context), client::exitFailed);
    const auto messages = sink->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "action=reconcile-and-prepare result=started");
    EXPECT_TRUE(messages[1].starts_with("action=reconcile-and-prepare result=failed code=")) << messages[1];
}

TEST(LifecycleClient, AnUnprivilegedCallerIsRefusedWithoutALogLine) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping to another user needs root";
    }
    testing::TempRoot root;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(100);
        }
        auto sink = std::make_shared<platform::log::CapturingSink>();
        PolicyLifecycleClientContext context;
        context.layout = root.layout();
        context.logSink = sink;
        context.executable = root.path() / "QuenlithProductLifecycle";
        const bool refused = client::run("reconcile-and-prepare", false, context) == client::exitUsage &&
                             client::run("probe-product-maintenance", true, context) == client::exitUsage &&
                             client::requestProductTicket(false, context) == client::exitUsage;
        ::_exit(refused && sink->messages().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LifecycleClient, LegacyBuildsReadTheResourcesTwoFoldersUp) {
    EXPECT_EQ(client::resourcesDirectory("/R/QuenlithProductLifecycle", false), "/R");
    EXPECT_EQ(client::resourcesDirectory("/R/LegacyBridge/QuenlithLegacyRoot", true), "/R");
    EXPECT_EQ(client::resourcesDirectory("/R/LegacyBridge/QuenlithLegacyController", true), "/R");
}

TEST(LifecycleClient, LegacyAdapterDecision) {
    struct Case {
        const char* name;
        std::optional<bool> pending;
        bool installed;
        int probe; // -1: the probe must not run
        std::optional<bool> expected; // none: healthFailed
    };
    const Case cases[] = {
        {"pending says legacy", true, true, -1, true},
        {"pending says native", false, true, -1, false},
        {"nothing pending, nothing installed", std::nullopt, false, -1, false},
        {"daemon supports product maintenance", std::nullopt, true, 0, false},
        {"daemon predates it", std::nullopt, true, 10, true},
        {"probe answers something else", std::nullopt, true, 3, std::nullopt},
    };
    for (const auto& c : cases) {
        bool probed = false;
        const auto answer = client::requiresLegacyProductAdapter(c.pending, c.installed, [&]() -> PolicyLifecycleResult<int> {
            probed = true;
            return c.probe;
        });
        EXPECT_EQ(probed, c.probe >= 0) << c.name;
        if (c.expected) {
            ASSERT_TRUE(answer.has_value()) << c.name;
            EXPECT_EQ(*answer, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(answer.has_value()) << c.name;
            EXPECT_EQ(answer.error().code, PolicyServiceTransactionError::healthFailed) << c.name;
        }
    }
}

TEST(LifecycleClient, OnlyARemovalCarriesItsApprovedScope) {
    EXPECT_EQ(client::preparationRemovalScope(PolicyLifecycleOperation::remove, PolicyProductScope::productErase),
              PolicyProductScope::productErase);
    EXPECT_EQ(client::preparationRemovalScope(PolicyLifecycleOperation::remove, std::nullopt), std::nullopt);
    EXPECT_EQ(client::preparationRemovalScope(PolicyLifecycleOperation::update, PolicyProductScope::productUpdate),
              std::nullopt);
    EXPECT_EQ(client::preparationRemovalScope(PolicyLifecycleOperation::install, PolicyProductScope::productErase),
              std::nullopt);
}

} // namespace
} // namespace quenlith::lifecycle
