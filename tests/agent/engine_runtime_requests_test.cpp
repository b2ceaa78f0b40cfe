/*
 * Sends requests to the running agent and checks the reply envelope, a status with a payload, and
 * what reached the fakes behind it. The first test is a table in which each row gets its own
 * agent, optionally prepared, then a setup, one request and the comparison. Several rows send
 * further requests from inside a fake's hook, to see what the agent answers while a start or a
 * preparation is still under way. The second test repeats the start race on real threads, where
 * the order is left to chance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <random>
#include <thread>

#include "runtime_fixture.hpp"

namespace quenlith::agent::test {
namespace {

// "é" is two bytes in UTF-8: a goal of `characters` of them, plus `extra` one-byte letters.
std::string goalOf(std::size_t characters, std::size_t extra = 0) {
    std::string goal;
    // goalOf(8192) is 8192 × 2 = 16,384 bytes, the longest goal the table sees accepted, and
    // goalOf(8192, 1) is one byte more and refused. Two-byte characters show that the limit counts
    // bytes: 16,384 of them are refused too.
    for (std::size_t i = 0; i < characters; ++i) {
        goal += "\xc3\xa9";
    }
    return goal + std::string(extra, 'a');
}

Value error(const char* code) { return Value{{"error", code}}; }

// One request and what it must lead to. An empty payload leaves the content to check, or unchecked
// when there is none; the status is compared in either case.
struct RequestCase {
    const char* name;
    bool prepared;
    std::function<void(RuntimeFixture&)> setup;
    std::function<Value(RuntimeFixture&)> send; // the reply envelope
    int status;
    std::optional<Value> payload; // the whole payload, when it is fixed
    std::function<void(RuntimeFixture&, const Value&)> check = nullptr;
};

TEST(EngineRuntimeRequests, RoutesAnswerByTheirTable) {
    // Hands the text to the runtime as it stands, so that a row can send a broken envelope.
    // Parsing runs with exceptions off: a reply that is not JSON becomes a discarded value, which
    // the loop's is_object() assertion reports.
    const auto raw = [](std::string text) {
        return [text](RuntimeFixture& f) { return Value::parse(f.runtime->handle(text), nullptr, false); };
    };
    // The arguments are copied into the returned function because it runs later, from the loop,
    // when the caller's values are gone.
    const auto path = [](std::string p, std::optional<Value> body = std::nullopt) {
        return [p, body](RuntimeFixture& f) { return f.request(p, body); };
    };
    const auto prepare = [](std::string body) { return [body](RuntimeFixture& f) { return f.prepare(body); }; };

    // The rows go from broken envelopes and plain routes to preload and start, then cancel, then
    // preparation. A malformed envelope is refused with 400 "invalid_request" whatever its path,
    // while a well-formed one with an unknown path gets a code of its own. Bodies are treated
    // route by route: preload takes a body that is no object as {}, whereas start and justify pass
    // it on untouched.
    const std::vector<RequestCase> cases = {
        {"an extra key", false, nullptr, raw(R"({"path":"/api/session/status","extra":1})"), 400, error("invalid_request")},
        {"no path", false, nullptr, raw(R"({"body":{}})"), 400, error("invalid_request")},
        {"a path that is no string", false, nullptr, raw(R"({"path":5})"), 400, error("invalid_request")},
        {"no object", false, nullptr, raw("[1]"), 400, error("invalid_request")},
        {"not JSON", false, nullptr, raw("{"), 400, error("invalid_request")},
        {"an unknown path", false, nullptr, path("/api/preferences"), 400, error("unsupported_runtime_operation")},
        {"status without a body", false, nullptr, raw(R"({"path":"/api/session/status"})"), 200, std::nullopt,
         [](RuntimeFixture&, const Value& p) {
             EXPECT_EQ(p.value("engine_available", false), true);
             EXPECT_EQ(p["model_status"], (Value{{"ready", false}, {"stage", "idle"}}));
             // The key is left out when no change is pending; it is not sent as null.
             EXPECT_FALSE(p.contains("pending_theme_change"));
         }},
        {"model status", false, nullptr, path("/api/models/status"), 200, Value{{"ready", false}, {"stage", "idle"}}},
        {"browser status with the rules in order", false,
         [](RuntimeFixture& f) { f.browsers->configured = {{"r1", "a.example", true, "close"}, {"r2", "b.example", false, "allow"}}; },
         path("/api/browser/status"), 200,
         Value{{"profiles", Value::array({Value{{"browser", "firefox"}}})},
               {"rules", Value::array({Value{{"id", "r1"}, {"host", "a.example"}, {"include_subdomains", true}, {"action", "close"}},
                                       Value{{"id", "r2"}, {"host", "b.example"}, {"include_subdomains", false}, {"action", "allow"}}})}}},
        {"browser debug", false, nullptr, path("/api/browser/debug"), 200, Value{{"debug", true}}},
        {"decisions", false, nullptr, path("/api/decisions"), 200, Value{{"decisions", Value::array({Value{{"id", "d1"}}})}}},
        {"block an application", false, nullptr, path("/api/session/block-app", Value{{"name", "Game"}}), 200,
         Value{{"ok", true}}, [](RuntimeFixture& f, const Value&) { EXPECT_EQ(f.neighbours->blockedApps, std::vector<std::string>{"Game"}); }},
        {"block without a name", false, nullptr, path("/api/session/block-app", Value{{"name", 3}}), 200, Value{{"ok", true}},
         [](RuntimeFixture& f, const Value&) { EXPECT_EQ(f.neighbours->blockedApps, std::vector<std::string>{""}); }},
        {"block refused by the daemon", false, [](RuntimeFixture& f) { f.neighbours->blockFailure = "No session runs."; },
         path("/api/session/block-app", Value{{"name", "Game"}}), 409, Value{{"ok", false}, {"error", "No session runs."}}},
        {"acknowledge the blocked event", false, nullptr, path("/api/session/acknowledge_blocked"), 200,
         Value{{"status", "success"}}, [](RuntimeFixture& f, const Value&) { EXPECT_EQ(f.neighbours->acknowledged, 1); }},
        {"stop", false, nullptr, path("/api/session/stop"), 200, Value{{"status", "success"}}},
        {"justify gets the body re-encoded", false, nullptr, path("/api/session/justify_app", Value{{"app_name", "X"}}), 200,
         Value{{"approved", false}, {"echo", R"({"app_name":"X"})"}}},

        {"preload unprepared", false, nullptr, path("/api/models/preload"), 409, error("preparation_required")},
        {"preload with body 5 counts as {}", true, nullptr, raw(R"({"path":"/api/models/preload","body":5})"), 200,
         Value{{"status", "success"}, {"preparation_remaining_ms", 180000}},
         [](RuntimeFixture& f, const Value&) { EXPECT_EQ(f.neighbours->warmups, 1); }},
        {"a goal of 16,384 bytes", true, nullptr, path("/api/models/preload", Value{{"study_goal", goalOf(8192)}}), 200,
         std::nullopt},
        {"a goal of 16,385 bytes", true, nullptr, path("/api/models/preload", Value{{"study_goal", goalOf(8192, 1)}}), 400,
         error("invalid_goal"), [](RuntimeFixture& f, const Value&) { EXPECT_EQ(f.neighbours->warmups, 0); }},
        {"16,384 characters are 32,768 bytes", true, nullptr,
         path("/api/models/preload", Value{{"study_goal", goalOf(16384)}}), 400, error("invalid_goal")},

        {"a start body that is no object reaches the start handler as it is", true, nullptr,
         raw(R"({"path":"/api/session/start","body":[1,2]})"), 200, Value{{"status", "success"}},
         [](RuntimeFixture& f, const Value&) { EXPECT_EQ(f.neighbours->startBodies, std::vector<std::string>{"[1,2]"}); }},
        {"a justification body that is no object reaches its handler as it is", false, nullptr,
         raw(R"({"path":"/api/session/justify_app","body":"text"})"), 200,
         Value{{"approved", false}, {"echo", "\"text\""}}},
        {"start unprepared", false, nullptr, path("/api/session/start"), 409, error("preparation_required"),
         [](RuntimeFixture& f, const Value&) { EXPECT_EQ(f.neighbours->starts, 0); }},
        {"a start during a start", true,
         [](RuntimeFixture& f) {
             // The hook runs within the outer start and sends its requests from there, so the
             // runtime may not hold a lock that they need while it calls the start handler. A
             // nested start that got through would call this hook again.
             f.neighbours->onStart = [&f](std::string_view) {
                 const auto inner = f.request("/api/session/start");
                 // The same answer as from an agent that was never prepared: a start under way
                 // leaves no preparation for a second one to use.
                 EXPECT_EQ(inner["status"], 409);
                 EXPECT_EQ(inner["payload"], error("preparation_required"));
                 // "session_active" covers a start that has not finished as well, although no
                 // session runs yet.
                 const auto cancel = f.request("/api/session/cancel-preparation");
                 EXPECT_EQ(cancel["payload"], error("session_active")) << "no cancel while starting";
                 const auto again = f.prepare("{}");
                 EXPECT_EQ(again["payload"], error("preparation_unavailable")) << "no preparation while starting";
                 return neighbours::APIResponse::json(Value{{"status", "success"}, {"focus_lock", false}});
             };
         },
         path("/api/session/start", Value{{"study_goal", "Write"}}), 200, Value{{"status", "success"}, {"focus_lock", false}},
         [](RuntimeFixture& f, const Value&) {
             // Only the outer start reached the handler, and its body arrived as compact JSON
             // text.
             EXPECT_EQ(f.neighbours->starts, 1);
             EXPECT_EQ(f.neighbours->startBodies, std::vector<std::string>{R"({"study_goal":"Write"})"});
         }},

        {"cancel while idle, then the agent ends", false, nullptr, path("/api/session/cancel-preparation"), 200,
         Value{{"status", "cancelled"}}, [](RuntimeFixture& f, const Value&) {
             EXPECT_EQ(f.exit(), std::nullopt) << "not before the reply has gone";
             // The exit is a timer set by the request, and virtual time stands still until this
             // call. That leaves room for the reply to be sent first; 0.1 is the uptime after
             // exactly this step.
             f.dispatcher->advance(100ms);
             EXPECT_EQ(f.exit(), std::optional(std::make_pair(0, 0.1)));
         }},
        {"cancel while a session runs", true, [](RuntimeFixture& f) { f.neighbours->set(true, false); },
         path("/api/session/cancel-preparation"), 409, error("session_active")},
        {"cancel with an unresolved admission", true, [](RuntimeFixture& f) { f.neighbours->set(false, true); },
         path("/api/session/cancel-preparation"), 409, error("session_active")},

        {"a preparation with \"mode\"", false, nullptr, prepare(R"({"mode":"blocklist"})"), 400, error("invalid_preparation")},
        {"a preparation that is no object", false, nullptr, prepare("[]"), 400, error("invalid_preparation")},
        {"{} only runs the preflight", false, nullptr, prepare("{}"), 200,
         Value{{"status", "success"},
               {"error", ""},
               {"internal_error", false},
               {"browser", Value::array({Value{{"browser", "firefox"}, {"ready", true}}})},
               {"browser_protection", Value{{"ready", true}}}},
         [](RuntimeFixture& f, const Value&) {
             // With {} none of the optional parts is applied: no site policy is handed over, no
             // rules are set, and the share keeps the -1 the fake holds until one is given.
             EXPECT_EQ(f.browsers->sitePolicyGiven, std::nullopt);
             EXPECT_TRUE(f.browsers->configured.empty());
             EXPECT_EQ(f.engine->cpu, -1);
         }},
        {"rules without a host are dropped, the others kept; defaults; shares", false, nullptr,
         prepare(R"({"site_policy":{"blocklist":["a.example",1]},"rules":[{"id":"1","host":"x.example"},)"
                 R"({"id":"2"},{"id":"3","host":"y.example","include_subdomains":true,"action":"close"},7],)"
                 R"("cpu_percent":75,"gpu_percent":"x"})"),
         200, std::nullopt,
         [](RuntimeFixture& f, const Value&) {
             // Rule "2" has no host and 7 is no object, so both are dropped without failing the
             // request. Rule "1" names only its host and gets false and "redirect" for the rest.
             EXPECT_EQ(f.browsers->configured,
                       (std::vector<neighbours::BrowserRule>{{"1", "x.example", false, "redirect"}, {"3", "y.example", true, "close"}}));
             // The request names no mode, yet "blocklist" is passed on. The number 1 is dropped
             // from the list because it is no string, and the list that was not sent arrives
             // empty.
             EXPECT_EQ(f.browsers->sitePolicyGiven,
                       std::make_tuple(std::string("blocklist"), std::vector<std::string>{"a.example"}, std::vector<std::string>{}));
             EXPECT_EQ(f.engine->cpu, 75);
             EXPECT_EQ(f.engine->gpu, -1) << "a share of the wrong type is ignored";
         }},
        {"a preparation while a session runs", false, [](RuntimeFixture& f) { f.neighbours->set(true, false); },
         prepare("{}"), 409, error("preparation_unavailable")},
        {"a preparation while another is validated", false,
         [](RuntimeFixture& f) {
             // Called in the middle of the outer preparation. Until the preflight has returned the
             // agent does not count as prepared, so start and preload are refused as well as a
             // second preparation; the outer one still ends with 200.
             f.browsers->onPreflight = [&f] {
                 EXPECT_EQ(f.prepare("{}")["payload"], error("preparation_unavailable"));
                 EXPECT_EQ(f.request("/api/session/start")["payload"], error("preparation_required"));
                 EXPECT_EQ(f.request("/api/models/preload")["payload"], error("preparation_required"));
                 return neighbours::BrowserPreflightResult{true, false, ""};
             };
         },
         prepare("{}"), 200, std::nullopt},
        {"a daemon that is not idle", false,
         [](RuntimeFixture& f) { f.neighbours->status->phase = policy::PolicyPhase::active; }, prepare("{}"), 409,
         error("guardian_not_idle"), [](RuntimeFixture& f, const Value&) { EXPECT_EQ(f.browsers->starts, 0); }},
        {"browsers not ready", false,
         [](RuntimeFixture& f) {
             // Not ready, but no internal error: this gives 409 and a message to show, whereas the
             // row after it sets the second flag and gets 500.
             f.browsers->onPreflight = [] { return neighbours::BrowserPreflightResult{false, false, "Fix browser protection for: Firefox."}; };
         },
         prepare("{}"), 409, std::nullopt,
         [](RuntimeFixture&, const Value& p) {
             // Unlike the other refusals, this payload carries a status word beside the
             // preflight's own message instead of a bare error code.
             EXPECT_EQ(p["status"], "waiting_for_browser_protection");
             EXPECT_EQ(p["error"], "Fix browser protection for: Firefox.");
         }},
        {"a preflight's internal error", false,
         [](RuntimeFixture& f) { f.browsers->onPreflight = [] { return neighbours::BrowserPreflightResult{false, true, "broken"}; }; },
         prepare("{}"), 500, std::nullopt},
        {"a browser server that cannot start", false, [](RuntimeFixture& f) { f.browsers->startFails = true; },
         prepare("{}"), 503, error("browser_runtime_unavailable"),
         [](RuntimeFixture& f, const Value&) { EXPECT_EQ(f.exit(), std::optional(std::make_pair(0, 0.0))) << "not kept unprotected"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeFixture f;
        f.run();
        // Prepared before the setup runs, so that a row's hooks and states act on the tested
        // request and not on this preparation.
        if (c.prepared) {
            ASSERT_EQ(f.prepare("{}")["status"], 200);
        }
        if (c.setup) {
            c.setup(f);
        }
        const auto reply = c.send(f);
        // Checked before anything is read from it: a discarded or non-object reply would make the
        // lookups below meaningless.
        ASSERT_TRUE(reply.is_object()) << reply.dump();
        EXPECT_EQ(reply["status"], c.status) << reply.dump();
        if (c.payload) {
            EXPECT_EQ(reply["payload"], *c.payload);
        }
        // Comes last because a check may move the clock or end the agent, as the cancel row does.
        if (c.check) {
            c.check(f, reply["payload"]);
        }
    }
}

// Concurrent starts on real threads, in random order and spacing: the check and the mark are one
// critical section, so of two starts made while neither has finished exactly one reaches the start
// handler (which holds until the other has been answered).
TEST(EngineRuntimeRequests, OfTwoConcurrentStartsOneRuns) {
    // Seeded anew in each run, so the spacing of the two starts differs between runs as well as
    // between rounds.
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        RuntimeFixture f;
        f.run();
        ASSERT_EQ(f.prepare("{}")["status"], 200);
        std::mutex mutex;
        std::condition_variable refusedOne;
        int refused = 0;
        // Runs on the thread of the start that won. Set only after the preparation, and before
        // either thread exists, so neither can miss it.
        f.neighbours->onStart = [&](std::string_view) {
            std::unique_lock guard(mutex);
            // Waiting gives up the mutex, so the refused thread can count itself. The predicate
            // also covers a refusal counted before the wait began. Should both starts get in,
            // nobody is refused, and the 5 s limit turns a hang into failed expectations below.
            refusedOne.wait_for(guard, 5s, [&] { return refused > 0; });
            return neighbours::APIResponse::json(Value{{"status", "success"}});
        };
        // Sized in advance: each thread writes only its own element, so the results need no lock,
        // and they are read after the joins.
        std::vector<int> statuses(2);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            // Drawn here and not in the thread, because the generator is not made for use by
            // several threads at once. The pause is 0 to 299 microseconds.
            const auto pause = std::chrono::microseconds(random() % 300);
            // i and pause are copied, since the loop moves on before the thread reads them; the
            // rest outlives the joins and is taken by reference.
            threads.emplace_back([&, i, pause] {
                std::this_thread::sleep_for(pause);
                statuses[i] = f.request("/api/session/start")["status"].get<int>();
                // Only the refused thread reports, which is what lets the handler of the other one
                // return.
                if (statuses[i] == 409) {
                    std::lock_guard guard(mutex);
                    ++refused;
                    refusedOne.notify_all();
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        // Exactly one start reached the handler; the refused one was turned away before it.
        EXPECT_EQ(f.neighbours->starts.load(), 1);
        // Either thread may win, so the statuses are put in order before they are compared.
        std::sort(statuses.begin(), statuses.end());
        EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
    }
}

} // namespace
} // namespace quenlith::agent::test
