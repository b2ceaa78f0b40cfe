/*
 * Covers the session routes on both sides. The first tests drive the backend: preflight judges
 * readiness, imports a pending completion receipt and then has the agent prepare, and start passes
 * a maintenance gate before it is forwarded. The later tests drive the agent's operations, where
 * handleStart, handleStop and handleJustify turn a request body into calls on the browsers, the
 * model, the session manager and a scripted daemon. The daemon's replies are set for each
 * selector, and call counts and logs show how far a request got before it was refused.
 */
#include <gtest/gtest.h>

#include "backend_fixture.hpp"
#include "policy_shared/protocol/policy_arm_begin_messages.hpp"

namespace quenlith::app::test {
namespace {

namespace S = policy::PolicyXPCSelectors;
namespace xpc = platform::xpc;
using session::test::ScriptedDaemon;
using Role = session::SessionManagerRole;

// The smallest start a session can take: a goal, every other field its default.
const std::string kStart = R"({"study_goal":"Write"})";

// A daemon with no completion receipt left to fetch.
void noPendingReceipt(BackendFixture& b) {
    // An empty value in the reply means that there is no receipt, and the preflight goes on. That
    // differs from a dropped connection, which leaves the question open and stops the preflight.
    b.f.daemon.on(S::fetchCompletionReceipt, [](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(xpc::ArchiveValue()); });
}

TEST(SessionPreflightTest, ReadinessRefusalsKeepTheCoordinatorsKeysAndPrepareNothing) {
    struct Row {
        const char* name;
        Value readiness;
        Value answer;
    };
    // Lays status and error over the coordinator's own keys, so {"readiness":3} is expected back
    // with readiness still 3 and the two new keys beside it. The first parameter is a copy, which
    // lets the same readiness value serve as a row's input and as the base of its answer.
    const auto with = [](Value r, const char* status, const char* error) {
        r["status"] = status;
        r["error"] = error;
        return r;
    };
    // "ready" alone is not enough: while an operation is in flight the answer is the same as
    // during a restart.
    const Value inFlight{{"readiness", "ready"}, {"in_flight", true}, {"locked", false}};
    const Value restarting{{"readiness", "restarting"}};
    const Value update{{"readiness", "update_required"}, {"installed", true}};
    const Value setup{{"readiness", "setup_required"}};
    const Value background{{"readiness", "background_disabled"}};
    // The coordinator's message becomes the error only when it is text. The value named other has
    // the number 5 there and gets the general sentence instead.
    const Value noReadiness{{"message", "Guardian is gone."}};
    const Value numberReadiness{{"readiness", 3}};
    const Value other{{"readiness", "blocked"}, {"message", 5}};
    // The "active" row is the exception to the kept keys: its answer holds only status and error,
    // without readiness or locked.
    const std::vector<Row> rows = {
        {"ready but in flight", inFlight, with(inFlight, "checking_protection", "Quenlith is checking protection.")},
        {"restarting", restarting, with(restarting, "checking_protection", "Quenlith is checking protection.")},
        {"update required", update,
         with(update, "protection_action_required", "Repair Quenlith before starting a protected session.")},
        {"setup required", setup,
         with(setup, "protection_action_required", "Finish setting up Quenlith before starting a protected session.")},
        {"background disabled", background,
         with(background, "protection_action_required",
              "Turn Quenlith on in Background Items before starting a protected session.")},
        {"active", Value{{"readiness", "active"}, {"locked", true}},
         Value{{"status", "policy_already_running"},
               {"error", "A protected session or expiry operation is already in progress."}}},
        {"no readiness string", noReadiness, with(noReadiness, "protection_service_unavailable", "Guardian is gone.")},
        {"readiness not a string", numberReadiness,
         with(numberReadiness, "protection_service_unavailable",
              "Quenlith could not prove that protection is ready. No system files were changed.")},
        {"message not a string", other,
         with(other, "protection_service_unavailable",
              "Quenlith could not prove that protection is ready. No system files were changed.")},
    };
    for (const auto& row : rows) {
        BackendFixture b;
        b.maintenance->ready = row.readiness;
        const auto answer = b.backend->handlePOST("/api/session/preflight", "");
        EXPECT_EQ(answer.status, 409) << row.name;
        EXPECT_EQ(bodyOf(answer), row.answer) << row.name;
        // Readiness is refreshed once for each request. The two checks below show that a refusal
        // ends the preflight before the receipt is fetched and before the agent is asked to
        // prepare.
        EXPECT_EQ(b.maintenance->refreshes, 1) << row.name;
        EXPECT_TRUE(b.agent->log().empty()) << row.name;
        EXPECT_EQ(b.f.daemon.calls(S::fetchCompletionReceipt), 0) << row.name;
    }
}

TEST(SessionPreflightTest, AReceiptThatCannotBeImportedStopsItBeforeThePreparation) {
    BackendFixture b;
    // The connection breaks instead of bringing a reply. Readiness is left as the fixture sets it,
    // which lets the request get as far as the receipt, so the 409 below can only come from this
    // step.
    b.f.daemon.on(S::fetchCompletionReceipt, [](const xpc::ArchiveValue&) { return ScriptedDaemon::drop(); });
    const auto answer = b.backend->handlePOST("/api/session/preflight", "");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(bodyOf(answer), (Value{{"status", "error"}, {"error", "Could not save the previous session result."}}));
    EXPECT_TRUE(b.agent->log().empty());
}

TEST(SessionPreflightTest, ReadyPreparesWithTheSettingsAndReturnsTheAgentsAnswerUnchanged) {
    for (const bool withRules : {false, true}) {
        BackendFixture b;
        noPendingReceipt(b);
        b.agent->answer = {200, "application/json", R"({"status":"ready","x":1})"};
        // Only the shares are picked from the model's configuration: 40 is passed on to the agent,
        // while "context" with 4096 must not appear in the prepared body.
        b.model->config = Value{{"cpu_percent", 40}, {"context", 4096}}; // no gpu share: no "gpu_percent"
        if (withRules) {
            b.browsers->stored = {{"r1", "x.org", true, "close"}};
        }
        // The request body is not even JSON and must have no effect, because the preparation is
        // put together from the model's and the browsers' settings.
        const auto answer = b.backend->handlePOST("/api/session/preflight", "ignored");
        EXPECT_EQ(answer, b.agent->answer);
        const auto log = b.agent->log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].kind, "prepare");
        const Value rules = withRules ? Value::array({Value{{"id", "r1"}, {"host", "x.org"}, {"include_subdomains", true},
                                                            {"action", "close"}}})
                                      : Value::array();
        // Compared as parsed JSON, so key order does not matter. "rules" must be present even
        // without stored rules, as an empty array, while the missing gpu share leaves its key out
        // altogether.
        EXPECT_EQ(bodyOf({0, "", log[0].body}),
                  (Value{{"cpu_percent", 40}, {"site_policy", b.browsers->sitePolicy()}, {"rules", rules}}));
    }
}

TEST(SessionStartGateTest, BeginAndEndArePairedOnEveryPath) {
    struct Row {
        const char* name;
        bool open;
        bool running;
        std::string body;
        int status;
        Value answer; // null: the agent's answer
        bool forwarded;
    };
    const Value busy{{"error", "An installation or removal operation is in progress."}};
    const Value unsaved{{"error", "Could not save the session option."}};
    // The backend does not refuse a start because a session is running; that row is forwarded and
    // the agent decides. Only a changed ask option is stopped here during a session, and a closed
    // gate stops even an empty object.
    const std::vector<Row> rows = {
        {"installation in progress", false, false, "{}", 409, busy, false},
        {"ask option while a session runs", true, true, R"({"ask_before_blocking":false})", 409, unsaved, false},
        {"ask option while idle", true, false, R"({"ask_before_blocking":false})", 202, nullptr, true},
        {"plain start", true, true, R"({"study_goal":"Write"})", 202, nullptr, true},
        {"not JSON is forwarded as received", true, false, "garbage", 202, nullptr, true},
    };
    for (const auto& row : rows) {
        BackendFixture b;
        b.maintenance->open = row.open;
        b.agent->cached = Value{{"is_running", row.running}};
        // No refusal in the table uses 202, so a 202 in the answer must have come from the agent.
        b.agent->answer = {202, "application/json", R"({"status":"started"})"};
        const auto answer = b.backend->handlePOST("/api/session/start", row.body);
        EXPECT_EQ(answer.status, row.status) << row.name;
        if (row.answer.is_null()) {
            EXPECT_EQ(answer, b.agent->answer) << row.name;
        } else {
            EXPECT_EQ(bodyOf(answer), row.answer) << row.name;
        }
        // This holds for refusals as well as for forwarded starts: a path that returned early
        // without its matching end would leave the two counts apart.
        EXPECT_EQ(b.maintenance->begins, b.maintenance->ends) << row.name;
        const auto log = b.agent->log();
        if (row.forwarded) {
            // The body is compared as text, so even "garbage" has to reach the agent exactly as it
            // was received.
            EXPECT_EQ(log, (std::vector<RecordingAgent::Call>{{"request", "/api/session/start", row.body}})) << row.name;
        } else {
            EXPECT_TRUE(log.empty()) << row.name;
        }
    }
    // The option is stored only when the start went on.
    BackendFixture b;
    b.backend->handlePOST("/api/session/start", R"({"ask_before_blocking":false})");
    // The option is true in a new store, so false can only have come from this request.
    EXPECT_EQ(b.f.store->preference("ask_before_blocking"), Value(false));
}

// --- The agent's side ------------------------------------------------------------------------------

void acceptBegins(BackendFixture& b, bool focusLock = false) {
    // Scripts the two replies a successful start relies on in these tests: the begin is accepted,
    // and a status query shows the session as active. focusLock changes only the mode in that
    // status; a test that wants an unstoppable session also asks for it in the request body.
    b.f.daemon.on(S::begin, [](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(session::test::beginReply()); });
    b.f.answerStatus(session::test::daemonStatus(policy::PolicyPhase::active, session::test::kSession, 1, 5, 1500000, 1500000,
                                                 "", focusLock ? policy::PolicyMode::unstoppable : policy::PolicyMode::normal));
}

TEST(AgentStartTest, RefusalsBeforeTheSessionManager) {
    struct Row {
        const char* name;
        std::string body;
        bool approved;
        Value warmup;
        int status;
        Value answer;
    };
    // The refusal carries the browsers' details along, so the caller can tell which browser is not
    // ready and that this is no internal error.
    const Value browsersNotReady{{"status", "browser_preflight_required"},
                                 {"error", "Check browser protection before warming the model."},
                                 {"internal_error", false},
                                 {"browser", Value::array({Value{{"browser", "chrome"}, {"ready", false}}})},
                                 {"browser_protection", Value{{"ready", false}}}};
    // Left non-const because the duration rows are added below. An unreadable body answers 200
    // with an error in it, a model still warming up gives 409, and only the stage "error" raises
    // that to 500. A "ready" that is the text "yes" counts as not ready, since only the boolean
    // true will do.
    std::vector<Row> rows = {
        {"an array", "[]", true, Value{{"ready", true}}, 200, Value{{"status", "error"}, {"error", "bad_json"}}},
        {"not JSON", "{", true, Value{{"ready", true}}, 200, Value{{"status", "error"}, {"error", "bad_json"}}},
        {"browsers not approved", kStart, false, Value{{"ready", true}}, 409, browsersNotReady},
        {"model warming with its text", kStart, true, Value{{"ready", false}, {"stage", "loading"}, {"error", "Loading."}}, 409,
         Value{{"status", "waiting_for_model"}, {"error", "Loading."}}},
        {"model warming without text", kStart, true, Value{{"ready", "yes"}}, 409,
         Value{{"status", "waiting_for_model"}, {"error", "The local model is not ready."}}},
        {"model failed", kStart, true, Value{{"ready", false}, {"stage", "error"}}, 500,
         Value{{"status", "waiting_for_model"}, {"error", "The local model is not ready."}}},
    };
    // Durations no session can have, whatever form the number takes, are said to be so.
    const Value invalidDuration{{"status", "error"}, {"error", "invalid duration"}};
    // Written as text so that the parser sees these exact forms. 481 is one above the longest
    // accepted duration and 0.5 lies below one minute; 1e-400 is too small for a double and
    // becomes zero. 9223372036854775808 is one above the largest signed 64-bit value,
    // 18446744073709551616 one above the largest unsigned one, and -9223372036854775809 one below
    // the smallest signed one, so a conversion without a range check could turn them into
    // something that looks valid.
    for (const char* duration : {"-0", "0", "-5", "481", "1e-400", "0.5", "9223372036854775808", "18446744073709551616",
                                 "-9223372036854775809", "1e300"}) {
        // Browsers are approved and the model is ready in these rows, which leaves the duration as
        // the only reason to refuse.
        rows.push_back({duration, std::string(R"({"study_goal":"Write","duration_minutes":)") + duration + "}", true,
                        Value{{"ready", true}}, 200, invalidDuration});
    }
    for (const auto& row : rows) {
        BackendFixture b(Role::runtimeAgent);
        // The daemon would accept a begin, so the count of 0 at the end shows that the refusal
        // came from the agent before the daemon was asked.
        acceptBegins(b);
        b.browsers->approved = row.approved;
        b.model->warmup = row.warmup;
        const auto answer = b.operations->handleStart(row.body);
        EXPECT_EQ(answer.status, row.status) << row.name;
        EXPECT_EQ(bodyOf(answer), row.answer) << row.name;
        EXPECT_EQ(b.f.daemon.calls(S::begin), 0) << row.name;
    }
}

TEST(AgentStartTest, BodyFieldsReachTheDaemonsBeginWithTheirDefaults) {
    struct Row {
        std::string body;
        std::string mode;
        std::string timing;
        std::uint64_t plannedMS;
    };
    // Minutes reach the daemon as milliseconds: without a duration 25 minutes become 1,500,000,
    // and 50.0 is taken as the whole number 50 and becomes 3,000,000. 1 and 480 are the ends of
    // the accepted range, next to the refused 0 and 481 of the test before. "Blocklist" with a
    // capital falls back to "allowlist", and a timing mode that is the number 7 falls back to
    // "fixed_finish".
    const std::vector<Row> rows = {
        {R"({"study_goal":"Write"})", "allowlist", "fixed_finish", 25 * 60000},
        {R"({"study_goal":"Write","app_list_mode":"Blocklist","timing_mode":7})", "allowlist", "fixed_finish", 25 * 60000},
        {R"({"study_goal":"Write","app_list_mode":"blocklist","duration_minutes":50.0,"timing_mode":"pause_while_powered_off"})",
         "blocklist", "pause_while_powered_off", 50 * 60000},
        {R"({"study_goal":"Write","duration_minutes":1})", "allowlist", "fixed_finish", 60000},
        {R"({"study_goal":"Write","duration_minutes":480})", "allowlist", "fixed_finish", 480 * 60000},
    };
    for (const auto& row : rows) {
        BackendFixture b(Role::runtimeAgent);
        acceptBegins(b);
        const auto answer = b.operations->handleStart(row.body);
        EXPECT_EQ(answer.status, 200) << row.body;
        EXPECT_EQ(bodyOf(answer), (Value{{"status", "success"}, {"focus_lock", false}})) << row.body;
        // Reads back the request that was sent with the last begin. The assertion that follows
        // guards the dereferences below, since the optional is empty when there is no such
        // request.
        const auto begin = b.f.daemon.lastArgument<policy::PolicyBeginRequestV2>(S::begin);
        ASSERT_TRUE(begin.has_value()) << row.body;
        EXPECT_EQ(begin->armRequest().applicationMode(), row.mode) << row.body;
        EXPECT_EQ(begin->armRequest().timingMode(), row.timing) << row.body;
        EXPECT_EQ(begin->armRequest().durationMS(), row.plannedMS) << row.body;
        EXPECT_EQ(begin->armRequest().goal(), "Write") << row.body;
    }
}

TEST(AgentStartTest, AStartOverAnUnstoppableSessionSynchronisesOnceAndAnswersTheCaseName) {
    BackendFixture b(Role::runtimeAgent);
    acceptBegins(b, true);
    // Asserted because everything below needs an unstoppable session in place; without one the
    // second start would simply succeed.
    ASSERT_EQ(bodyOf(b.operations->handleStart(R"({"study_goal":"Write","focus_lock":true})"))["status"], "success");
    // The first start may have queried the status too, so only the difference from this point on
    // is compared.
    const int before = b.f.statusCalls();
    const auto answer = b.operations->handleStart(kStart);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(bodyOf(answer), (Value{{"status", "error"}, {"error", "focusLockActive"}}));
    EXPECT_EQ(b.f.statusCalls() - before, 1);
    // Still 1 from the first start: the second one asked the daemon for its status once and was
    // then refused without sending a begin.
    EXPECT_EQ(b.f.daemon.calls(S::begin), 1);

    const auto stop = b.operations->handleStop();
    EXPECT_EQ(stop.status, 200);
    // Stop reports the same condition differently from start: a code in "error_code" and a full
    // sentence in "error", where start puts the bare case name.
    EXPECT_EQ(bodyOf(stop), (Value{{"status", "error"},
                                   {"error_code", "focus_lock_active"},
                                   {"error", "Unstoppable Mode is active. The session cannot be stopped."}}));
}

TEST(AgentStopTest, SuccessAndTheDaemonsRefusalAsItsSentence) {
    {
        BackendFixture b(Role::runtimeAgent);
        acceptBegins(b);
        ASSERT_EQ(bodyOf(b.operations->handleStart(kStart))["status"], "success");
        const auto answer = b.operations->handleStop();
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(bodyOf(answer), (Value{{"status", "success"}}));
        EXPECT_FALSE(b.manager->state().isRunning);
    }
    {
        BackendFixture b(Role::runtimeAgent);
        acceptBegins(b);
        // The stop is refused with a result code, unlike the dropped connection further down,
        // where no result arrives at all.
        b.f.daemon.on(S::stopNormalSession,
                      [](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(ScriptedDaemon::result("stale_session")); });
        ASSERT_EQ(bodyOf(b.operations->handleStart(kStart))["status"], "success");
        const auto answer = b.operations->handleStop();
        EXPECT_EQ(answer.status, 200);
        // The sentence is taken from the client error itself, so the test checks that
        // "stale_session" is mapped to the right case without repeating its wording.
        EXPECT_EQ(bodyOf(answer),
                  (Value{{"status", "error"},
                         {"error", clients::PolicyClientError::rejected(policy::PolicyResultCode::staleSession).description()}}));
        // A refused stop must not mark the session as ended, because the daemon has just declined
        // to end it.
        EXPECT_TRUE(b.manager->state().isRunning);
    }
    // The connection broke while the stop was on its way: the daemon may still end the session, so the
    // answer says the stop is not confirmed yet, and the session stays as the daemon last showed it.
    {
        BackendFixture b(Role::runtimeAgent);
        acceptBegins(b);
        b.f.daemon.on(S::stopNormalSession, [](const xpc::ArchiveValue&) { return ScriptedDaemon::drop(); });
        ASSERT_EQ(bodyOf(b.operations->handleStart(kStart))["status"], "success");
        const auto answer = b.operations->handleStop();
        // Success and refusal are both answered with 200; 202 is kept for the stop whose result is
        // unknown, so that a caller does not take it for final.
        EXPECT_EQ(answer.status, 202);
        EXPECT_EQ(bodyOf(answer), (Value{{"status", "pending"},
                                         {"error_code", "stop_outcome_unknown"},
                                         {"error", "Guardian has not confirmed the stop yet. The session may still "
                                                   "end; its state shows here once Guardian answers."}}));
        EXPECT_TRUE(b.manager->state().isRunning);
    }
}

TEST(AgentJustifyTest, OnlyAnApprovalAllowsTheApplication) {
    // Not approved: the model's answer unchanged, nothing allowed.
    {
        BackendFixture b(Role::runtimeAgent);
        // "approved" is the text "true" here and not the boolean, so it does not count as an
        // approval. The answer still goes back unchanged with 200.
        b.model->verdict = Value{{"approved", "true"}, {"response", "No."}};
        const auto answer = b.operations->handleJustify(R"({"app_name":"Mail","explanation":"Work"})");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(bodyOf(answer), b.model->verdict);
        EXPECT_EQ(b.model->asked, std::vector<std::string>{"Mail"});
        EXPECT_TRUE(b.manager->state().allowedApps.empty());
    }
    // Approved without a name: the empty name is asked about and allowed.
    {
        // The fixture's model approves unless a test sets another verdict. No session runs in this
        // block, so the name can be added without the daemon taking part.
        BackendFixture b(Role::runtimeAgent);
        const auto answer = b.operations->handleJustify(R"({"explanation":"Work"})");
        EXPECT_EQ(b.model->asked, std::vector<std::string>{""});
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(bodyOf(answer), b.model->verdict);
        EXPECT_EQ(b.manager->state().allowedApps, std::vector<std::string>{""});
    }
    // Approved, but the daemon refuses the change for the running session.
    {
        BackendFixture b(Role::runtimeAgent);
        // Gives the request an application that exists in the fixture. Together with the session
        // started below, this makes the change go to the daemon, which then turns it down.
        b.f.installApplication("Editor");
        acceptBegins(b);
        ASSERT_EQ(bodyOf(b.operations->handleStart(kStart))["status"], "success");
        b.f.daemon.on(S::addAllowedApplicationNormal,
                      [](const xpc::ArchiveValue&) { return ScriptedDaemon::reply(ScriptedDaemon::result("stale_session")); });
        const auto answer = b.operations->handleJustify(R"({"app_name":"Editor","explanation":"Work"})");
        EXPECT_EQ(answer.status, 409);
        // The model said yes, but its answer must not go out: a caller reading "approved" as true
        // would believe that the application is allowed while the daemon still blocks it. The
        // approval is therefore turned into false, with a code of its own and 409.
        EXPECT_EQ(bodyOf(answer), (Value{{"approved", false},
                                         {"response", "The protection service did not accept this change."},
                                         {"error_code", "policy_change_rejected"}}));
        EXPECT_TRUE(b.manager->state().allowedApps.empty());
    }
}

// What the model cannot take is refused before it is asked, and nothing is allowed: a reason that shows
// nothing (none, blanks, invisible characters), one that is not text (a number, an array, a body the
// application could not read as JSON, which reaches the agent as text with its bad bytes replaced), and
// a reason or application name beyond 4096 bytes. A prompt the model itself finds too long is a 400 too.
TEST(AgentJustifyTest, WhatTheModelCannotTakeIsRefusedWithoutIt) {
    const Value required{{"approved", false},
                         {"response", "Write why you need this app for your goal."},
                         {"error_code", "explanation_required"}};
    const Value notText{{"approved", false},
                        {"response", "The reason is not text. Write why you need this app for your goal."},
                        {"error_code", "explanation_not_text"}};
    const Value tooLong{{"approved", false},
                        {"response", "This reason is too long. Shorten it and try again."},
                        {"error_code", "explanation_too_long"}};
    const Value nameTooLong{{"approved", false},
                            {"response", "This application name is too long."},
                            {"error_code", "app_name_too_long"}};
    // Builds well-formed JSON from its arguments, so in the length rows the size is the only thing
    // wrong.
    const auto request = [](const std::string& app, const Value& explanation) {
        return Value{{"app_name", app}, {"explanation", explanation}}.dump();
    };
    const struct {
        const char* name;
        std::string body;
        Value answer;
    } refusals[] = {
        {"no body", "", required},
        {"no explanation", R"({"app_name":"Mail"})", required},
        {"empty", R"({"app_name":"Mail","explanation":""})", required},
        {"spaces and a line break", R"({"app_name":"Mail","explanation":" \n\t "})", required},
        {"byte order mark", R"({"app_name":"Mail","explanation":"\ufeff"})", required},
        {"zero width space", R"({"app_name":"Mail","explanation":"\u200b\u200b"})", required},
        {"Mongolian vowel separator", R"({"app_name":"Mail","explanation":"\u180e"})", required},
        {"invisible marks among blanks", R"({"app_name":"Mail","explanation":" \ufeff\u00a0\u200b\n\u180e"})", required},
        {"NUL", R"({"app_name":"Mail","explanation":"\u0000"})", required},
        {"combining marks without a base", R"({"app_name":"Mail","explanation":"\u0301\u034f\u20dd"})", required},
        {"direction marks and fillers", R"({"app_name":"Mail","explanation":"\u200e\u202e\u3164\u2800\ufe0f"})", required},
        {"an explanation that is a number", R"({"app_name":"Mail","explanation":7})", notText},
        {"an explanation that is an array", R"({"app_name":"Mail","explanation":["Work"]})", notText},
        {"a body that is not JSON", "not json", notText},
        {"a body the application could not read", Value("{\"explanation\":\"\xEF\xBF\xBD\"}").dump(), notText},
        {"a reason of 4097 bytes", request("Mail", std::string(4097, 'x')), tooLong},
        {"a reason of 120 KB", request("Mail", std::string(120 * 1024, 'x')), tooLong},
        {"an application name of 4097 bytes", request(std::string(4097, 'M'), "Work"), nameTooLong},
    };
    // Each row gets a new fixture, so the empty "asked" list shows that this very request never
    // reached the model. 4097 bytes is the smallest size refused, for the reason and for the name
    // alike.
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        BackendFixture b(Role::runtimeAgent);
        const auto answer = b.operations->handleJustify(c.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(bodyOf(answer), c.answer);
        EXPECT_TRUE(b.model->asked.empty());
        EXPECT_TRUE(b.manager->state().allowedApps.empty());
    }
    {
        BackendFixture b(Role::runtimeAgent);
        // One invisible character in front does not spoil a reason that also has visible text.
        EXPECT_EQ(b.operations->handleJustify(R"({"app_name":"Mail","explanation":"\u200bFor the course mail"})").status, 200);
        // Both fields are exactly 4096 bytes long, the largest size accepted. The check below also
        // shows that the name reaches the model uncut.
        EXPECT_EQ(b.operations->handleJustify(request(std::string(4096, 'M'), std::string(4096, 'x'))).status, 200);
        EXPECT_EQ(b.model->asked, (std::vector<std::string>{"Mail", std::string(4096, 'M')}));
    }
    BackendFixture b(Role::runtimeAgent);
    // Here the model is asked and reports the length itself. The error code is what makes this a
    // 400, since the plain refusal in the test before came back with 200; the model's own sentence
    // is kept in both cases.
    b.model->verdict = Value{{"approved", false}, {"response", "Too long for the model."}, {"error_code", "explanation_too_long"}};
    const auto answer = b.operations->handleJustify(request("Mail", "Work"));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(bodyOf(answer), b.model->verdict);
    EXPECT_TRUE(b.manager->state().allowedApps.empty());
}

} // namespace
} // namespace quenlith::app::test
