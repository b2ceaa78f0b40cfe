/*
 * Runs the agent's runtime on virtual time against fakes of the daemon, session, browsers and
 * model, and pins the status and the uptime of its exit. Most of it is one table: a row prepares
 * the fakes, run() starts the agent, the row may then act on it, and the clock is moved far enough
 * for any expected exit to have happened. Hooks that hang in virtual time let checks and watchdogs
 * fire while a step is stuck. The remaining tests cover preparations refused around recovery, a
 * repeated shutdown and the log codes of start failures.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include "runtime_fixture.hpp"

namespace quenlith::agent::test {
namespace {

// One lifecycle: what the daemon, the session and the model do, and when and how the agent ends.
struct LifecycleCase {
    const char* name;
    std::function<void(RuntimeFixture&)> before; // before run()
    std::function<void(RuntimeFixture&)> during; // after run(), on virtual time
    int status;
    double at; // uptime of the exit
};

// Takes an absolute uptime, and one already passed does nothing, so a row may have moved the clock
// itself. The cast cuts to whole nanoseconds, which is why exit times are compared with a
// tolerance.
void advanceTo(RuntimeFixture& f, double seconds) {
    const double now = f.clock->awakeUptimeSeconds();
    if (seconds > now) {
        f.dispatcher->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds - now)));
    }
}

clients::PolicyClientError unreachable() { return clients::PolicyClientError::connectionFailed(4097); }

// Holds the calling task for up to `seconds` of virtual time (other work and timers run meanwhile).
void hang(RuntimeFixture& f, double seconds) {
    // The semaphore starts at zero and nobody signals it, so only the timeout ends the wait.
    f.dispatcher->makeSemaphore(0)->wait(f.dispatcher->now() +
                                         std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

TEST(EngineRuntimeLifecycle, ExitsWhenAndHowItShould) {
    // The expected times fit checks on even seconds: a deadline of 15 s ends the agent at 16, one
    // of 181 s at 182. Watchdog rows add their delay to the moment the shutdown or signal began,
    // as in 16 + 2.0 = 18.
    const std::vector<LifecycleCase> cases = {
        {"no preparation: the first check past 15 s", nullptr, nullptr, 0, 16},
        {"prepared: 180 s after the first preparation, a second one moves nothing", nullptr,
         [](RuntimeFixture& f) {
             advanceTo(f, 1);
             EXPECT_EQ(f.prepare("{}").value("status", 0), 200);
             advanceTo(f, 51);
             EXPECT_EQ(f.prepare("{}").value("status", 0), 200);
             // 1 + 180 = 181; had the second preparation moved the deadline, it would be 51 + 180
             // = 231.
             EXPECT_DOUBLE_EQ(f.runtime->preparationDeadline(), 181);
         },
         0, 182},
        {"the session ends: exit in the check whose refresh saw it",
         [](RuntimeFixture& f) {
             f.neighbours->running = true;
             f.engine->ready = true;
             // The session ends inside the refresh, so the check that called it must already act
             // on the new state; an exit after 10 s would mean that it had used the old one.
             f.neighbours->onRefresh = [&f](FakeNeighbours& n) {
                 if (f.clock->awakeUptimeSeconds() >= 10) {
                     n.running = false; // under the fake's own lock: the caller holds none here
                 }
             };
         },
         nullptr, 0, 10},
        {"a start under way holds the agent past its deadline", nullptr,
         [](RuntimeFixture& f) {
             f.prepare("{}");
             // Prepared at 0 s, the agent has its deadline at 180 s, yet the start handler returns
             // only at 300 s. The start then fails, so no session holds the agent and the next
             // check ends it at 302 s.
             f.neighbours->onStart = [&f](std::string_view) {
                 advanceTo(f, 300); // checks run meanwhile; none may end the agent
                 EXPECT_EQ(f.exit(), std::nullopt);
                 return neighbours::APIResponse::json(Value{{"status", "error"}});
             };
             EXPECT_EQ(f.request("/api/session/start").value("status", 0), 200);
         },
         0, 302},
        {"restarted mid-session: browser started, warm-up, 1 when the model is not ready in 180 s",
         [](RuntimeFixture& f) { f.neighbours->running = true; },
         [](RuntimeFixture& f) {
             // Nobody sent a preparation here: run() found the session running and did the work
             // itself, counting the 180 s from its own start at 0.
             EXPECT_EQ(f.browsers->starts, 1);
             EXPECT_EQ(f.neighbours->warmups, 1);
             EXPECT_DOUBLE_EQ(f.runtime->preparationDeadline(), 180);
         },
         1, 180},
        {"the model failed during a session",
         [](RuntimeFixture& f) {
             f.neighbours->running = true;
             f.engine->failed = true;
         },
         nullptr, 1, 0},
        {"a browser that cannot start while resuming a session",
         [](RuntimeFixture& f) {
             f.neighbours->running = true;
             f.browsers->startFails = true;
         },
         nullptr, 1, 0},
        {"an admission unresolved past the deadline",
         [](RuntimeFixture& f) { f.neighbours->unresolved = true; }, nullptr, 1, 16},
        {"daemon unreachable", [](RuntimeFixture& f) { f.neighbours->status = std::unexpected(unreachable()); },
         nullptr, 0, 0},
        {"daemon not ready",
         [](RuntimeFixture& f) { f.neighbours->status->health = policy::PolicyServiceHealth::persistenceDegraded; }, nullptr, 0, 0},
        {"no health snapshot", [](RuntimeFixture& f) { f.neighbours->status->snapshot.reset(); }, nullptr, 0, 0},
        {"daemon in maintenance", [](RuntimeFixture& f) { f.neighbours->status = readyStatus("installing"); }, nullptr,
         0, 0},
        {"two SIGTERMs: one reconciliation, then exit 0", nullptr,
         [](RuntimeFixture& f) {
             advanceTo(f, 3);
             // Both signals are raised before the dispatcher is turned, so the second arrives with
             // the first not yet dealt with.
             f.dispatcher->raiseSignal(SIGTERM);
             f.dispatcher->raiseSignal(SIGTERM);
             f.dispatcher->runUntilIdle();
             EXPECT_EQ(f.neighbours->terminationRefreshes, 1);
         },
         0, 3},
        {"a reconciliation that hangs: the SIGTERM watchdog 1.4 s later; the loop's shutdown is ignored meanwhile",
         [](RuntimeFixture& f) {
             f.neighbours->onRefreshBeforeTermination = [&f] { hang(f, 30); };
         },
         [](RuntimeFixture& f) {
             advanceTo(f, 15);
             // The watchdog is due at 15 + 1.4 = 16.4 s, so the check at 16 s falls within the
             // wait.
             f.dispatcher->raiseSignal(SIGTERM); // the check at 16 s would shut down; it may not
             advanceTo(f, 40);
             EXPECT_EQ(f.neighbours->terminationRefreshes, 1);
         },
         0, 16.4},
        {"SIGTERM and a stop that hangs: the SIGTERM watchdog comes first",
         [](RuntimeFixture& f) { f.browsers->onStop = [&f] { hang(f, 30); }; },
         [](RuntimeFixture& f) {
             // The signal at 3 s gives 3 + 1.4 = 4.4 s, while the shutdown's own 2.0 s could not
             // run out before 5 s.
             advanceTo(f, 3);
             f.dispatcher->raiseSignal(SIGTERM);
         },
         0, 4.4},
        {"a stop that hangs: the shutdown watchdog 2.0 s later",
         [](RuntimeFixture& f) { f.browsers->onStop = [&f] { hang(f, 30); }; }, nullptr, 0, 18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each row, so the clock starts at 0 again and no hook carries over.
        RuntimeFixture f;
        if (c.before) {
            c.before(f);
        }
        f.run();
        if (c.during) {
            c.during(f);
        }
        // Beyond the latest exit in the table, 302 s, so an agent that is still running now has
        // missed its time.
        advanceTo(f, 400);
        // Has to be an ASSERT, because the lines below read the value; one row without an exit
        // therefore ends the whole table.
        ASSERT_TRUE(f.exit().has_value());
        EXPECT_EQ(f.exit()->first, c.status);
        EXPECT_NEAR(f.exit()->second, c.at, 1e-6);
    }
}

// Before recovery has finished, and after it shut the agent down, no preparation is taken.
TEST(EngineRuntimeLifecycle, NothingIsPreparedBeforeRecoveryOrAfterAFailedOne) {
    RuntimeFixture f;
    // Calls the runtime's own run(), not the fixture's, which also lets the start-up work finish.
    ASSERT_TRUE(f.runtime->run().has_value());
    // The start-up task is queued, not yet run.
    EXPECT_EQ(f.prepare("{}")["payload"], (Value{{"error", "preparation_unavailable"}}));

    RuntimeFixture down;
    down.neighbours->status = readyStatus("removing");
    down.run();
    EXPECT_EQ(down.exit(), std::optional(std::make_pair(0, 0.0)));
    EXPECT_EQ(down.prepare("{}")["payload"], (Value{{"error", "preparation_unavailable"}}));
    // The daemon's state is looked at before the browser server is started, so a refused recovery
    // leaves nothing to stop.
    EXPECT_EQ(down.browsers->starts, 0);
}

// The shutdown stops the browser, the control socket and schedules the model's unload, once.
TEST(EngineRuntimeLifecycle, TheShutdownRunsOnce) {
    RuntimeFixture f;
    f.run();
    const auto socket = f.root.path() / "group" / "runtime-v1.sock";
    EXPECT_TRUE(std::filesystem::exists(socket));
    f.runtime->shutdown(false);
    f.runtime->shutdown(false);
    // Long enough for the 2.0 s shutdown watchdog to fire as well; the single exit counted below
    // shows that it adds none.
    f.dispatcher->advance(5s);
    EXPECT_EQ(f.browsers->stops, 1);
    EXPECT_EQ(f.engine->unloads, 1);
    EXPECT_FALSE(std::filesystem::exists(socket)) << "the control socket was stopped";
    EXPECT_EQ(f.exitCount(), 1u);
    EXPECT_EQ(f.exit()->first, 0);
}

TEST(EngineRuntimeLifecycle, StartFailuresMapToTheirLogCodes) {
    using E = storage::QuenlithSafeStorageError;
    // A storage error inside the socket error decides the code, and only its io kind passes on an
    // errno. Without one the socket's own errno is kept. Any listener error becomes
    // "startup_failed" with 0, so the EACCES of the last row is dropped.
    const std::vector<std::pair<EngineRuntimeStartError, EngineRuntimeStartFailure>> cases = {
        {engine::EngineSocketError{0, E::unsafeDirectory()}, {"control_directory_unsafe", 0}},
        {engine::EngineSocketError{0, E::invalidName()}, {"control_directory_unsafe", 0}},
        {engine::EngineSocketError{0, E::io("open", EACCES)}, {"control_directory_io", EACCES}},
        {engine::EngineSocketError{EADDRINUSE, std::nullopt}, {"control_socket_io", EADDRINUSE}},
        {platform::xpc::ListenerError{EACCES, "bind"}, {"startup_failed", 0}},
    };
    for (const auto& [error, failure] : cases) {
        EXPECT_EQ(EngineRuntimeStartFailure::of(error), failure);
    }
}

} // namespace
} // namespace quenlith::agent::test
