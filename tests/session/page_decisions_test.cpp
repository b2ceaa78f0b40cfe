/*
 * Checks how a manager turns the model's answer into a page decision, and when it sends browser
 * health to the daemon. A page test first brings a manager to a running session through a scripted
 * status, then sets up the fake engine and waits for the completion. A refused request completes
 * before the call returns; otherwise the completion may come from another thread. The engine's
 * list of finished cancellation ids shows whether the work cleaned up after itself.
 */
#include <gtest/gtest.h>

#include <thread>

#include "session_fixture.hpp"
#include "support/eventually.hpp"

namespace quenlith::session::test {
namespace {

using Role = SessionManagerRole;
using Decision = std::optional<SessionManager::PageDecision>;

const std::string kCancel = "5b6c7d8e-9f01-4a2b-8c3d-4e5f6a7b8c9d";

// A full answer. The benchmarks mix wanted numbers with a text and an unlisted key, so the
// filtering of diagnostics shows.
Value success() {
    return Value{{"status", "success"},
                 {"result", "ON_TASK"},
                 {"surface", "DOCUMENT"},
                 {"page", "ARTICLE"},
                 {"content_format", "LONGFORM"},
                 {"is_feed", true},
                 {"benchmarks", {{"decode_ms", 12.5}, {"llm_ms", 40}, {"total_ms", "slow"}, {"other", 1}}}};
}

// The refresh has to come first: a new manager knows of no session and refuses pages at once. The
// status is active at revision 1 and generation 5, and its snapshot carries no policy digest.
std::shared_ptr<SessionManager> runningManagerWithoutChanges(SessionFixture& f) {
    f.answerStatus(daemonStatus(PolicyPhase::active, kSession, 1, 5), false);
    auto manager = f.manager(Role::runtimeAgent);
    manager->refreshPolicyStatusFromBackgroundOwner();
    EXPECT_TRUE(manager->state().isRunning);
    return manager;
}

// A completion runs without the manager's lock, since the browser protection takes its own locks
// there.
bool lockIsFree(const SessionManager& manager) { return manager.lockHoldCount() == 0; }

// Blocks until the completion has run or the Promise gives up after 10 seconds, and checks on the
// way that the manager's lock was free.
Decision classify(SessionManager& manager, const std::string& url = "https://example.com/page") {
    Promise<Decision> result;
    manager.classifyPage("chrome", "s1", url, "Title", std::string("png"), kCancel, std::nullopt, std::nullopt,
                         [&](Decision decision) {
                             EXPECT_TRUE(lockIsFree(manager)) << "completed under the manager's lock";
                             result.set(std::move(decision));
                         });
    const auto got = result.get();
    EXPECT_TRUE(got.has_value()) << "no completion";
    // Two optionals are nested here: the outer one tells whether a completion came, the inner one
    // whether it held a decision. Both empty cases return nullopt, so the expectation above is
    // what reports a missing completion.
    return got.value_or(std::nullopt);
}

TEST(PageDecisionTest, ASuccessfulVerdict) {
    SessionFixture f;
    f.engine->answer = {success(), neighbours::BrowserPermissionAssessment{"ORDINARY", ""}};
    auto manager = runningManagerWithoutChanges(f);
    const auto decision = classify(*manager);
    ASSERT_TRUE(decision.has_value());
    EXPECT_EQ(decision->classification, "ON_TASK");
    EXPECT_EQ(decision->surface, "DOCUMENT");
    EXPECT_EQ(decision->page, "ARTICLE");
    EXPECT_EQ(decision->contentFormat, "LONGFORM");
    EXPECT_TRUE(decision->isFeed);
    EXPECT_EQ(decision->permission, (neighbours::BrowserPermissionAssessment{"ORDINARY", ""}));
    // Numbers of the listed keys only: a text under "total_ms" is left out.
    EXPECT_EQ(decision->diagnostics, (Value{{"decode_ms", 12.5}, {"llm_ms", 40}}));
    // 36 characters is the length of a UUID in text form.
    EXPECT_EQ(decision->id.size(), 36u);
    EXPECT_DOUBLE_EQ(decision->timestamp, 1704067200.0);
    // Polled, because the id need not be finished yet when the completion runs. Comparing the
    // whole list also shows that it was finished once and not twice.
    EXPECT_TRUE(quenlith::testing::eventually([&] { return f.engine->finishedIDs() == std::vector<std::string>{kCancel}; }));
}

// The feed flag comes from "is_feed" alone: a surface of "FEED" without that key still gives
// false. Missing benchmarks give an empty object, not an absent one.
TEST(PageDecisionTest, AnswersWithoutTheOptionalWordsTakeTheirDefaults) {
    SessionFixture f;
    f.engine->answer = {Value{{"status", "success"}, {"result", "OFF_TASK"}, {"surface", "FEED"}, {"page", "HOME"}}, std::nullopt};
    auto manager = runningManagerWithoutChanges(f);
    const auto decision = classify(*manager);
    ASSERT_TRUE(decision.has_value());
    EXPECT_EQ(decision->contentFormat, "REGULAR");
    EXPECT_FALSE(decision->isFeed);
    EXPECT_EQ(decision->permission, std::nullopt);
    EXPECT_EQ(decision->diagnostics, Value::object());
}

TEST(PageDecisionTest, NoDecisionAndTheCancellationIdIsFinishedOnEveryPathOfTheWork) {
    // An empty arrange is skipped; otherwise it runs once the session is active and before the
    // page is classified.
    struct Case {
        const char* name;
        Value answer;
        std::function<void(SessionFixture&, SessionManager&)> arrange;
    };
    // The first two cases fail through the answer itself. The other three carry a complete,
    // successful answer, so the cancellation or the stop is what withholds the decision.
    const Case cases[] = {
        {"the model failed", Value{{"status", "error"}, {"error", "Local model could not complete a valid assessment"}}, {}},
        {"a required word is missing", Value{{"status", "success"}, {"result", "ON_TASK"}, {"surface", "DOCUMENT"}}, {}},
        {"cancelled before the model ran", success(), [](SessionFixture& f, SessionManager&) { f.engine->cancel(kCancel); }},
        {"cancelled while the model ran", success(),
         [](SessionFixture& f, SessionManager&) { f.engine->whileClassifying = [&f] { f.engine->cancel(kCancel); }; }},
        {"the session stopped while the model ran", success(),
         [](SessionFixture& f, SessionManager& manager) {
             // The stop comes from inside the model's call, so the verdict returns after the
             // session it was asked for has been stopped.
             f.engine->whileClassifying = [&manager] { EXPECT_TRUE(manager.stopSession().has_value()); };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case, since the engine keeps its cancelled and finished ids for
        // as long as it lives.
        SessionFixture f;
        f.engine->answer = {c.answer, std::nullopt};
        auto manager = runningManagerWithoutChanges(f);
        if (c.arrange) {
            c.arrange(f, *manager);
        }
        EXPECT_EQ(classify(*manager), std::nullopt);
        EXPECT_TRUE(quenlith::testing::eventually([&] { return f.engine->finishedIDs() == std::vector<std::string>{kCancel}; }));
    }
}

TEST(PageDecisionTest, RefusedAtOnceWithoutTouchingTheCancellationId) {
    // A URL without canonical form, and no running session.
    SessionFixture f;
    f.engine->answer = {success(), std::nullopt};
    auto idle = f.manager(Role::runtimeAgent);
    // The fixture gives a canonical form to https URLs alone, so the first URL fails on that. The
    // second has one and is refused because the manager is idle.
    for (auto* url : {"ftp://example.com/", "https://example.com/"}) {
        bool called = false;
        idle->classifyPage("chrome", "s1", url, "", std::nullopt, kCancel, std::nullopt, std::nullopt, [&](Decision decision) {
            called = true;
            EXPECT_EQ(decision, std::nullopt);
            EXPECT_TRUE(lockIsFree(*idle)) << "completed under the manager's lock";
        });
        EXPECT_TRUE(called) << url; // before the call returned
    }
    // Gives a task that was wrongly queued a chance to run before the list is checked.
    std::this_thread::yield();
    EXPECT_TRUE(f.engine->finishedIDs().empty());
}

TEST(BrowserHealthTest, RequestsDuringOneHeartbeatCoalesceIntoOneMore) {
    SessionFixture f;
    auto manager = runningManagerWithoutChanges(f);
    std::atomic<int> heartbeats{0};
    f.daemon.on(S::reportBrowserHealthV2, [&](const xpc::ArchiveValue&) {
        ++heartbeats;
        // The 2000 ms keep the first heartbeat unanswered while the five further requests arrive.
        return ScriptedDaemon::reply(ScriptedDaemon::result("ok"), 2000ms);
    });
    std::thread first([&] { manager->reportBrowserHealth(); });
    // The first heartbeat must have reached the daemon before the loop below starts, or the
    // requests wouldn't overlap with it.
    ASSERT_TRUE(quenlith::testing::eventually([&] { return heartbeats == 1; }));
    for (int i = 0; i < 5; ++i) {
        manager->reportBrowserHealth(); // returns at once: the running loop sends once more
    }
    first.join();
    // One heartbeat for the first request and one for the five that arrived during it. The first
    // thread sends both, so the count is final after the join.
    EXPECT_EQ(heartbeats.load(), 2);

    // Without an active session nothing is sent.
    SessionFixture idle;
    idle.manager(Role::runtimeAgent)->reportBrowserHealth();
    EXPECT_EQ(idle.daemon.calls(S::reportBrowserHealthV2), 0);
}

TEST(BrowserHealthTest, TheAgentReportsWhenBrowserReadinessChanges) {
    SessionFixture f;
    auto manager = runningManagerWithoutChanges(f);
    // An assertion and not an expectation, because calling an empty std::function throws.
    ASSERT_TRUE(static_cast<bool>(f.browsers->readinessHandler));
    f.browsers->readinessHandler();
    EXPECT_TRUE(quenlith::testing::eventually([&] { return f.daemon.calls(S::reportBrowserHealthV2) == 1; }));
    // The handler holds the manager weakly: after it is gone the handler does nothing.
    std::weak_ptr<SessionManager> weak = manager;
    // Drops the test's own reference; a task still at work may hold another for a moment.
    manager.reset();
    ASSERT_TRUE(quenlith::testing::eventually([&] { return weak.expired(); })); // the first report's task let go
    f.browsers->readinessHandler();
    // The handler's task was queued before this one, and the queue starts its work in order.
    f.dispatcher->globalQueue(platform::dispatch::QualityOfService::userInitiated)->sync([] {});
    EXPECT_EQ(f.daemon.calls(S::reportBrowserHealthV2), 1);
}

} // namespace
} // namespace quenlith::session::test
