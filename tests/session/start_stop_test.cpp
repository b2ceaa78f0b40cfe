/*
 * Drives a SessionManager through starts and stops against a scripted daemon, checking both what
 * reaches the daemon and what stays in local state. The usual path is to script the begin reply
 * and the status, take a manager from the fixture in one role, call start, then read its state and
 * the call counts. A start takes two exchanges: the begin, then a status read that supplies phase,
 * generation and times. Refusals are checked by what did not happen, such as a daemon call or a
 * change of state.
 */
#include <gtest/gtest.h>

#include "policy_shared/protocol/policy_arm_begin_messages.hpp"
#include "session_fixture.hpp"

namespace quenlith::session::test {
namespace {

using Role = SessionManagerRole;

// Sends a request that works as it stands, so a test names just the arguments it is about. The
// mode goes in unchecked, which lets tests pass values the manager has to normalise, and the
// manager's own result comes back untouched.
std::expected<void, SessionError> start(SessionManager& manager, bool focusLock = false, const std::string& mode = "allowlist",
                                        std::vector<std::string> allowed = {}, std::vector<std::string> blocked = {},
                                        std::int64_t minutes = 25) {
    SessionStartRequest request;
    request.goal = "Write";
    request.durationMinutes = minutes;
    request.allowedApps = std::move(allowed);
    request.blockedList = std::move(blocked);
    request.focusLock = focusLock;
    request.appListMode = mode;
    request.timingMode = "pause_while_powered_off";
    request.askBeforeBlocking = true;
    return manager.startSession(request);
}

// A daemon that accepts a begin and then reports the session active.
void acceptBegins(SessionFixture& f, policy::PolicyMode mode = policy::PolicyMode::normal) {
    // Both scripts are needed: the begin reply admits the session, and the status read after it
    // supplies phase active, revision 1 and store generation 5. Its 1500000 ms, planned and all
    // still left, are the 25 minutes that start asks for by default.
    f.daemon.on(S::begin, [](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(beginReply()); });
    f.answerStatus(daemonStatus(PolicyPhase::active, kSession, 1, 5, 1500000, 1500000, "Write", mode));
}

TEST(SessionStartTest, BlocklistSendsTheBlockedListAloneYetStoresTheAllowedApplications) {
    SessionFixture f;
    f.installApplication("Editor");
    f.installApplication("Mail");
    acceptBegins(f);
    auto manager = f.manager(Role::runtimeAgent);
    ASSERT_TRUE(start(*manager, false, "blocklist", {"Editor"}, {"Mail"}).has_value());

    const auto begin = f.daemon.lastArgument<policy::PolicyBeginRequestV2>(S::begin);
    ASSERT_TRUE(begin.has_value());
    EXPECT_EQ(begin->armRequest().applicationMode(), "blocklist");
    // Both applications are installed, so a count of one here and none in the forced list shows
    // that just one of the two lists went out.
    ASSERT_EQ(begin->armRequest().listedIdentities().size(), 1u);
    EXPECT_TRUE(begin->armRequest().forcedBlockedIdentities().empty());
    EXPECT_EQ(begin->armRequest().timingMode(), "pause_while_powered_off");

    const auto state = manager->state();
    EXPECT_TRUE(state.isRunning);
    EXPECT_FALSE(state.admissionUncertain);
    EXPECT_EQ(state.allowedApps, std::vector<std::string>{"Editor"});
    EXPECT_EQ(state.blockedList, std::vector<std::string>{"Mail"});
    EXPECT_EQ(state.appListMode, "blocklist");
    EXPECT_EQ(state.policySessionID, kSession);
    EXPECT_EQ(state.policyStoreGeneration, 5);
    EXPECT_EQ(state.policyPhase, PolicyPhase::active);
    EXPECT_EQ(state.sessionEpoch, 1);
    // The start is the present less the time already used, which is planned minus remaining. Here
    // that is 1500000 - 1500000 = 0, so the fixture's present comes out unchanged.
    EXPECT_DOUBLE_EQ(state.startTime, 1704067200.0);
}

TEST(SessionStartTest, AskingBeforeBlockingIsTheRequestsChoiceOrElseTheStoredPreference) {
    // The two cases that store one answer and ask for the other show which wins: the request's
    // value is kept, whether yes or no. With neither given, the answer is yes.
    const struct {
        const char* name;
        std::optional<bool> stored; // none: no preference stored
        std::optional<bool> asked;
        bool kept;
    } cases[] = {
        {"nothing stored, nothing asked", std::nullopt, std::nullopt, true},
        {"stored no, nothing asked", false, std::nullopt, false},
        {"stored no, asked yes", false, true, true},
        {"stored yes, asked no", true, false, false},
    };
    for (const auto& c : cases) {
        SessionFixture f;
        if (c.stored) {
            ASSERT_TRUE(f.store->mutate([&](Value& document) { document["preferences"]["ask_before_blocking"] = *c.stored; }))
                << c.name;
        }
        acceptBegins(f);
        auto manager = f.manager(Role::runtimeAgent);
        // Built by hand because start() always fills in askBeforeBlocking and so could not leave
        // it unset.
        SessionStartRequest request;
        request.goal = "Write";
        request.askBeforeBlocking = c.asked;
        ASSERT_TRUE(manager->startSession(request).has_value()) << c.name;
        EXPECT_EQ(manager->state().askBeforeBlocking, c.kept) << c.name;
    }
}

TEST(SessionStartTest, AnyOtherListModeIsSentAndStoredAsAllowlist) {
    // The match is exact: a capital letter, an empty text and a partial word all fall back to
    // allowlist without an error.
    for (const std::string mode : {"Blocklist", "allowlist", "", "block"}) {
        SessionFixture f;
        f.installApplication("Editor");
        f.installApplication("Mail");
        acceptBegins(f);
        auto manager = f.manager(Role::runtimeAgent);
        ASSERT_TRUE(start(*manager, false, mode, {"Editor"}, {"Mail"}).has_value()) << mode;
        const auto begin = f.daemon.lastArgument<policy::PolicyBeginRequestV2>(S::begin);
        EXPECT_EQ(begin->armRequest().applicationMode(), "allowlist") << mode;
        EXPECT_EQ(begin->armRequest().listedIdentities().size(), 1u) << mode;
        EXPECT_EQ(begin->armRequest().forcedBlockedIdentities().size(), 1u) << mode;
        EXPECT_EQ(manager->state().appListMode, "allowlist") << mode;
    }
}

TEST(SessionStartTest, RefusalsSendNothingAndPairEveryGateBeginWithOneEnd) {
    struct Case {
        const char* name;
        bool gateOpen;
        // Has three meanings: no value starts nothing beforehand, true starts an unstoppable
        // session first, false a normal one. The mode of the running session decides which error
        // the second start gets.
        std::optional<bool> runningUnstoppable; // a session already runs
        SessionError expected;
    };
    const Case cases[] = {
        {"gate refused", false, std::nullopt, PolicyClientError::rejected(PolicyResultCode::busy)},
        {"unstoppable session runs", true, true, BackendError::focusLockActive},
        {"normal session runs", true, false, PolicyClientError::rejected(PolicyResultCode::notIdle)},
    };
    for (const auto& c : cases) {
        SessionFixture f;
        acceptBegins(f, c.runningUnstoppable.value_or(false) ? policy::PolicyMode::unstoppable : policy::PolicyMode::normal);
        auto manager = f.manager(Role::application);
        if (c.runningUnstoppable) {
            ASSERT_TRUE(start(*manager, *c.runningUnstoppable).has_value()) << c.name;
        }
        // Counted after the first session began, since in the two running cases that start has
        // already sent a begin and a further one would be the failure.
        const int begunBefore = f.daemon.calls(S::begin);
        f.maintenance->open = c.gateOpen;
        const auto result = start(*manager);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
        EXPECT_EQ(f.daemon.calls(S::begin), begunBefore) << c.name;
        // The gate counts attempts, including one it refuses, but only a granted one needs an end.
        // With the gate closed begins is 1 and granted 0, so no ending may be seen; with it open
        // the two counts must be equal.
        const int granted = f.maintenance->begins - (c.gateOpen ? 0 : 1);
        EXPECT_EQ(f.maintenance->endings.load(), granted) << c.name;
    }
    // The not-idle refusal reads as the user's sentence.
    EXPECT_EQ(PolicyClientError::rejected(PolicyResultCode::notIdle).description(),
              "A session is already in progress. Wait for it to finish or stop it if allowed.");
}

// Silence, a reply without an id and a plain refusal are treated alike: the session stays idle and
// admissionUncertain is set. What differs is the error, which is the policy client's own.
TEST(SessionStartTest, DaemonFailuresLeaveTheSessionIdleWithAdmissionUncertain) {
    struct Case {
        const char* name;
        std::function<void(SessionFixture&)> script;
        PolicyClientError expected;
    };
    const Case cases[] = {
        {"begin times out",
         [](SessionFixture& f) { f.daemon.on(S::begin, [](const xpc::ArchiveValue&) { return ScriptedDaemon::silence(); }); },
         PolicyClientError::timedOut()},
        {"no session id",
         [](SessionFixture& f) {
             f.daemon.on(S::begin, [](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(beginReply(std::nullopt)); });
         },
         PolicyClientError::unavailable()},
        {"daemon refuses",
         [](SessionFixture& f) {
             f.daemon.on(S::begin, [](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(ScriptedDaemon::result("pending_receipt")); });
         },
         PolicyClientError::rejected(PolicyResultCode::pendingReceipt)},
    };
    for (const auto& c : cases) {
        SessionFixture f;
        // Short limits let the silent daemon time out quickly. The client is replaced before the
        // manager is made, so that the manager works with this one.
        f.policy = f.client({1000ms, 300ms, 1000ms});
        c.script(f);
        auto manager = f.manager(Role::application);
        const auto before = manager->state();
        const auto result = start(*manager);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(std::get<PolicyClientError>(result.error()), c.expected) << c.name;
        auto after = manager->state();
        EXPECT_FALSE(after.isRunning) << c.name;
        EXPECT_TRUE(after.admissionUncertain) << c.name;
        // Clearing the one flag that may differ lets the comparison cover the whole state, so any
        // other field changed by a failed start would show here.
        after.admissionUncertain = false;
        EXPECT_EQ(after, before) << c.name;
        EXPECT_EQ(f.maintenance->begins.load(), 1) << c.name;
        EXPECT_EQ(f.maintenance->endings.load(), 1) << c.name;
        EXPECT_EQ(f.statusCalls(), 0) << c.name;
    }
}

TEST(SessionStartTest, TheStartLineOfAnUnstoppableSession) {
    SessionFixture f;
    acceptBegins(f, policy::PolicyMode::unstoppable);
    auto manager = f.manager(Role::runtimeAgent);
    ASSERT_TRUE(start(*manager, true).has_value());
    EXPECT_EQ(f.sessionLines(),
              std::vector<std::string>{"[SessionManager] SESSION START \u2014 25min, focusLock=true, allow=0 app(s)"});
    EXPECT_TRUE(manager->state().focusLock);
}

// Stopping while idle is a success, not an error. Browser protection is ended once all the same,
// while the daemon hears nothing.
TEST(SessionStopTest, NothingRunningStillEndsBrowserProtection) {
    SessionFixture f;
    auto manager = f.manager(Role::runtimeAgent);
    EXPECT_TRUE(manager->stopSession().has_value());
    EXPECT_EQ(f.browsers->ends(), 1);
    EXPECT_EQ(f.daemon.calls(S::stopNormalSession), 0);
}

TEST(SessionStopTest, ARunningSessionStopsThroughTheDaemonAndEndsLocally) {
    SessionFixture f;
    acceptBegins(f);
    auto manager = f.manager(Role::runtimeAgent);
    ASSERT_TRUE(start(*manager).has_value());
    const auto epoch = manager->state().sessionEpoch;
    ASSERT_TRUE(manager->stopSession().has_value());
    EXPECT_EQ(f.daemon.calls(S::stopNormalSession), 1);
    const auto state = manager->state();
    EXPECT_FALSE(state.isRunning);
    EXPECT_EQ(state.policySessionID, std::nullopt);
    EXPECT_EQ(state.policySessionRevision, 0);
    EXPECT_EQ(state.policyPhase, PolicyPhase::idle);
    // Ending a session moves the epoch on as starting does: it is 1 after the start and 2 after
    // the stop.
    EXPECT_EQ(state.sessionEpoch, epoch + 1);
    EXPECT_EQ(state.studyGoal, "Write"); // kept until the next start
    EXPECT_EQ(f.engine->unloads, 1);
    EXPECT_GE(f.browsers->ends(), 1);
}

TEST(SessionStopTest, RefusalsKeepTheSessionRunning) {
    // Unstoppable: refused before the daemon hears of it.
    {
        SessionFixture f;
        acceptBegins(f, policy::PolicyMode::unstoppable);
        auto manager = f.manager(Role::runtimeAgent);
        ASSERT_TRUE(start(*manager, true).has_value());
        const auto result = manager->stopSession();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(std::get<BackendError>(result.error()), BackendError::focusLockActive);
        EXPECT_EQ(f.daemon.calls(S::stopNormalSession), 0);
        EXPECT_TRUE(manager->state().isRunning);
    }
    // Expiring: not idle, and the session stays running locally.
    {
        SessionFixture f;
        f.daemon.on(S::begin, [](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(beginReply()); });
        // The begin is accepted, yet the status read after it already says expiring with 0 ms
        // left. start() still succeeds because expiring counts as running, and the check on
        // policyPhase makes sure the stop meets that phase.
        f.answerStatus(daemonStatus(PolicyPhase::expiring, kSession, 1, 5, 0));
        auto manager = f.manager(Role::runtimeAgent);
        ASSERT_TRUE(start(*manager).has_value());
        ASSERT_EQ(manager->state().policyPhase, PolicyPhase::expiring);
        const auto result = manager->stopSession();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(std::get<PolicyClientError>(result.error()), PolicyClientError::rejected(PolicyResultCode::notIdle));
        EXPECT_TRUE(manager->state().isRunning);
        EXPECT_EQ(f.daemon.calls(S::stopNormalSession), 0);
    }
    // The daemon refuses: its error, local state kept.
    {
        SessionFixture f;
        acceptBegins(f);
        f.daemon.on(S::stopNormalSession,
                    [](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(ScriptedDaemon::result("stale_session")); });
        auto manager = f.manager(Role::runtimeAgent);
        ASSERT_TRUE(start(*manager).has_value());
        const auto result = manager->stopSession();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(std::get<PolicyClientError>(result.error()), PolicyClientError::rejected(PolicyResultCode::staleSession));
        EXPECT_TRUE(manager->state().isRunning);
    }
}

// An ok from the daemon is not enough to end the local session: the one held must still be the one
// the stop was meant for. Otherwise the stop would tear down a session adopted in the meantime.
TEST(SessionStopTest, ASessionReplacedWhileTheDaemonStoppedItIsUnavailable) {
    SessionFixture f;
    acceptBegins(f);
    auto manager = f.manager(Role::runtimeAgent);
    ASSERT_TRUE(start(*manager).has_value());
    // While the stop's answer is on its way, a synchronisation adopts another session.
    std::thread sync;
    // Swaps the status to another session with generation 9, above the 5 held, so that it will be
    // adopted, and starts the pass on its own thread. The ok is then delayed by 3000 ms, which
    // gives that pass time to finish before stopSession resumes.
    f.daemon.on(S::stopNormalSession, [&](const xpc::ArchiveValue&) {
        f.answerStatus(daemonStatus(PolicyPhase::active, kOtherSession, 1, 9));
        sync = std::thread([&] { manager->refreshPolicyStatusBeforeTermination(); });
        return ScriptedDaemon::reply(ScriptedDaemon::result("ok"), 3000ms);
    });
    const auto result = manager->stopSession();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(std::get<PolicyClientError>(result.error()), PolicyClientError::unavailable());
    EXPECT_TRUE(manager->state().isRunning);
    // Joined before the last check, so the adopted id is read once the pass has ended. The thread
    // also uses the manager, which must outlive it.
    sync.join();
    EXPECT_EQ(manager->state().policySessionID, kOtherSession);
}

TEST(SessionStopTest, ALocalSessionIsRecordedByTheApplicationFromSixtySeconds) {
    // A session without a daemon id: adopted from a status that names none.
    struct Case {
        const char* name;
        std::chrono::seconds ran;
        std::optional<std::int64_t> focusSeconds;
    };
    // The threshold is inclusive and focus is capped by the plan: 59 s leaves no record, 60 s
    // gives 60, and 3 h (10800 s) gives 1500, which is 25 minutes of 60 s.
    const Case cases[] = {{"59 s", 59s, std::nullopt}, {"60 s", 60s, 60}, {"longer than planned", 3h, 1500}};
    for (const auto& c : cases) {
        SessionFixture f;
        f.answerStatus(daemonStatus(PolicyPhase::active, std::nullopt, 1, 5, 1500000, 1500000));
        auto manager = f.manager(Role::application);
        manager->refreshPolicyStatusFromBackgroundOwner();
        ASSERT_TRUE(manager->state().isRunning) << c.name;
        ASSERT_EQ(manager->state().policySessionID, std::nullopt) << c.name;
        f.clock->advance(c.ran);
        ASSERT_TRUE(manager->stopSession().has_value()) << c.name;
        const auto completed = manager->completedSessionsSnapshot();
        if (!c.focusSeconds) {
            EXPECT_TRUE(completed.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(completed.size(), 1u) << c.name;
        EXPECT_EQ(completed[0]["focus_seconds"], *c.focusSeconds) << c.name;
        // A stop by hand is not a natural completion, even in the case that ran past its planned
        // time.
        EXPECT_EQ(completed[0]["completed_naturally"], false) << c.name;
        EXPECT_EQ(completed[0]["duration_min_planned"], 25) << c.name;
        EXPECT_EQ(completed[0]["blocked_count"], 0) << c.name;
        // Eight members make the basic record. The session id and completion sequence are absent,
        // as there was no daemon id to store.
        EXPECT_EQ(completed[0].size(), 8u) << c.name;
    }
}

} // namespace
} // namespace quenlith::session::test
