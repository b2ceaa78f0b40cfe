/*
 * Checks how a session manager changes its allowed and blocked applications through the daemon.
 * Each test starts from runningManager, which scripts the daemon's answers and lets the manager
 * adopt a running session, then replaces answers to steer the case. A change that succeeds shows
 * up in the local lists, the revision and the blocked event. One that the daemon refuses, or that
 * a newer revision overtakes, leaves the lists as they were.
 */
#include <gtest/gtest.h>

#include <thread>

#include "policy_shared/protocol/policy_mutation_messages.hpp"
#include "session_fixture.hpp"

namespace quenlith::session::test {
namespace {

using Role = SessionManagerRole;

// A manager running the daemon's session kSession at revision 1, and a daemon that answers each
// application change with the next revision.
std::shared_ptr<SessionManager> runningManager(SessionFixture& f) {
    // The status has to be scripted before the refresh below, which is how the manager comes to
    // hold the session.
    f.answerStatus(daemonStatus(PolicyPhase::active, kSession, 1, 5));
    for (const auto selector : {S::addAllowedApplicationNormal, S::addBlockedApplication}) {
        // The answer is fixed at revision 2, one past the starting 1, so a test that makes a
        // second change scripts its own later revisions.
        f.daemon.on(selector, [](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(ScriptedDaemon::result("ok", 2)); });
    }
    auto manager = f.manager(Role::runtimeAgent);
    manager->refreshPolicyStatusFromBackgroundOwner();
    EXPECT_TRUE(manager->state().isRunning);
    return manager;
}

TEST(SessionBlockTest, TrimmedNamesCaseOnlyDuplicatesAndBlankNames) {
    SessionFixture f;
    f.installApplication("Mail");
    auto manager = runningManager(f);

    ASSERT_TRUE(manager->addSessionBlockedApp(" \n Mail\t").has_value());
    auto state = manager->state();
    EXPECT_EQ(state.blockedList, std::vector<std::string>{"Mail"});
    EXPECT_EQ(state.policySessionRevision, 2);
    ASSERT_TRUE(state.blockedAppEvent.has_value());
    EXPECT_EQ((*state.blockedAppEvent)["app_name"], "Mail");
    // The two entries are app_name and the timestamp read further down.
    EXPECT_EQ(state.blockedAppEvent->size(), 2u);
    EXPECT_EQ(manager->getStatus()["blocked_app_event"]["app_name"], "Mail");
    const auto sent = f.daemon.lastArgument<policy::PolicyIdentityMutationRequestV1>(S::addBlockedApplication);
    ASSERT_TRUE(sent.has_value());

    // The same name in other letter case: no second entry, a renewed event.
    f.clock->advance(5s);
    // Revision 2 is already held after the first block, so the next answer carries 3.
    f.daemon.on(S::addBlockedApplication, [](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(ScriptedDaemon::result("ok", 3)); });
    f.installApplication("MAIL");
    ASSERT_TRUE(manager->addSessionBlockedApp("MAIL").has_value());
    state = manager->state();
    EXPECT_EQ(state.blockedList, std::vector<std::string>{"Mail"});
    EXPECT_EQ((*state.blockedAppEvent)["app_name"], "MAIL");
    // 1704067205 is 1704067200 plus the five seconds the clock was advanced: the event takes the
    // time of the second call, though the list keeps the first spelling.
    EXPECT_DOUBLE_EQ((*state.blockedAppEvent)["timestamp"].get<double>(), 1704067205.0);

    // Blank names and blocking without a session do nothing and succeed.
    const int calls = f.daemon.calls(S::addBlockedApplication);
    EXPECT_TRUE(manager->addSessionBlockedApp(" \n\t").has_value());
    SessionFixture idle;
    auto idleManager = idle.manager(Role::runtimeAgent);
    EXPECT_TRUE(idleManager->addSessionBlockedApp("Mail").has_value());
    EXPECT_TRUE(idleManager->state().blockedList.empty());
    // This counts requests to the first fixture's daemon, so it covers the blank name; the idle
    // manager has a fixture of its own and is judged by its empty list.
    EXPECT_EQ(f.daemon.calls(S::addBlockedApplication), calls);

    manager->acknowledgeBlocked();
    EXPECT_FALSE(manager->state().blockedAppEvent.has_value());
}

// Allowing does not look for duplicates as blocking does: two calls for one name leave two
// entries, and each moves the revision.
TEST(SessionAllowTest, AllowingTwiceAppendsTwiceAndClearsTheBlockedEvent) {
    SessionFixture f;
    f.installApplication("Editor");
    f.installApplication("Mail");
    auto manager = runningManager(f);
    ASSERT_TRUE(manager->addSessionBlockedApp("Mail").has_value());
    ASSERT_TRUE(manager->state().blockedAppEvent.has_value());
    // Blocking Mail has used up revision 2, so the two allow calls get 3 and then 4, in that
    // order.
    f.daemon.sequence(S::addAllowedApplicationNormal, {ScriptedDaemon::reply(ScriptedDaemon::result("ok", 3)),
                                                       ScriptedDaemon::reply(ScriptedDaemon::result("ok", 4))});
    ASSERT_TRUE(manager->addAllowedApp("Editor").has_value());
    // The event named Mail and the allowed application is Editor, so the event goes whatever name
    // it carries.
    EXPECT_FALSE(manager->state().blockedAppEvent.has_value());
    ASSERT_TRUE(manager->addAllowedApp("Editor").has_value());
    const auto state = manager->state();
    EXPECT_EQ(state.allowedApps, (std::vector<std::string>{"Editor", "Editor"}));
    EXPECT_EQ(state.policySessionRevision, 4);
    EXPECT_EQ(manager->justifyContext(), "Write");
}

TEST(SessionAllowTest, DaemonFailuresAndAMovedRevision) {
    // The daemon refuses: its error, nothing local changes.
    {
        SessionFixture f;
        f.installApplication("Editor");
        auto manager = runningManager(f);
        // Has to come after runningManager, which scripts an ok answer for this same selector.
        f.daemon.on(S::addAllowedApplicationNormal,
                    [](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(ScriptedDaemon::result("stale_session")); });
        const auto result = manager->addAllowedApp("Editor");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), PolicyClientError::rejected(PolicyResultCode::staleSession));
        EXPECT_TRUE(manager->state().allowedApps.empty());
    }
    // The revision moves while the daemon applies the change: unavailable, the local list keeps
    // waiting for the next adoption.
    for (const auto selector : {S::addAllowedApplicationNormal, S::addBlockedApplication}) {
        SessionFixture f;
        f.installApplication("Editor");
        auto manager = runningManager(f);
        std::thread sync;
        f.daemon.on(selector, [&](const xpc::ArchiveValue&) {
            f.answerStatus(daemonStatus(PolicyPhase::active, kSession, 7, 6));
            // The refresh needs its own thread, because the test's thread is still waiting inside
            // the change call for this handler's reply.
            sync = std::thread([&] { manager->refreshPolicyStatusBeforeTermination(); });
            // The 3000ms given with the reply leaves the refresh time to adopt revision 7 before
            // the ok for revision 2 is handled.
            return ScriptedDaemon::reply(ScriptedDaemon::result("ok", 2), 3000ms);
        });
        const auto result = selector == S::addAllowedApplicationNormal ? manager->addAllowedApp("Editor")
                                                                       : manager->addSessionBlockedApp("Editor");
        // Joined before the first ASSERT, since a failed one returns from the test and destroying
        // a joinable std::thread ends the process.
        sync.join();
        ASSERT_FALSE(result.has_value()) << selector;
        EXPECT_EQ(result.error(), PolicyClientError::unavailable()) << selector;
        const auto state = manager->state();
        // The late ok must neither set the revision back from 7 to 2 nor add its name to a list.
        EXPECT_EQ(state.policySessionRevision, 7) << selector;
        EXPECT_TRUE(state.allowedApps.empty()) << selector;
        EXPECT_TRUE(state.blockedList.empty()) << selector;
    }
}

} // namespace
} // namespace quenlith::session::test
