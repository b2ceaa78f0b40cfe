/*
 * Runs one BrowserDecisionPipeline through admission, queueing, capture reservations, timeouts and
 * clearing, and checks who is answered, when and with which reason. A request goes in through
 * classify, waits or reaches the session, and comes back through a completion that the tests
 * collect. The session holds each model run until a test releases it, so a test decides exactly
 * what is running and what is waiting. Except in the closing threaded test, time is virtual and a
 * timeout fires when the dispatcher is advanced. Tests that count session runs over several cases
 * put in a fresh session after each case.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "browser/browser_decision_pipeline.hpp"
#include "browser_pipeline_fakes.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/dispatch/virtual_dispatcher.hpp"
#include "support/eventually.hpp"

namespace quenlith::browser {
namespace {

using namespace std::chrono_literals;
using testing::pageDecision;

// The arguments of one completion call. A finished model run gives a classification and no reason;
// a request that ends without a decision gives a reason such as "superseded".
struct Answer {
    std::optional<BrowserClassification> classification;
    BrowserAction action;
    std::optional<std::string> reason;
};

// The answers of one request, in order.
struct Answers {
    std::mutex mutex;
    std::vector<Answer> list;
    // The callback keeps a bare pointer to this object, so the object must live until the pipeline
    // has made its last call to it.
    BrowserDecisionPipeline::Completion completion() {
        return [this](std::optional<BrowserClassification> c, BrowserAction a, std::optional<std::string> r) {
            std::lock_guard guard(mutex);
            list.push_back({std::move(c), std::move(a), std::move(r)});
        };
    }
    std::size_t count() {
        std::lock_guard guard(mutex);
        return list.size();
    }
    std::optional<std::string> reason() {
        std::lock_guard guard(mutex);
        return list.empty() ? std::optional<std::string>("<none>") : list.back().reason;
    }
};

// The defaults make an ordinary request that is admitted and run as it stands, so a test sets just
// the fields its case depends on. Two requests with untouched defaults share connection and
// submission.
struct Request {
    std::string connection = "conn-1";
    BrowserIdentity browser = BrowserIdentity::chrome;
    std::string submission = "sub-1";
    std::string fingerprint = "fp";
    std::string url = "https://example.com/a";
    std::string title = "A";
    // Sent as a data URL; the session is expected to receive the decoded bytes, "jpeg-bytes", and
    // not this text.
    std::optional<std::string> screenshot = "data:image/jpeg;base64," + platform::crypto::base64Encode("jpeg-bytes");
    std::optional<std::string> capture;
    std::optional<neighbours::BrowserAssessmentContext> context;
    std::optional<std::string> encoder = "EPOCH|key|life|fp";
    // Empty unless a test sets it. When it returns true, the request is answered "cached" and no
    // run starts.
    std::function<bool()> resolve;
    // Asked at admission and again when the run is about to start, so a request can be admitted
    // and still end as "session_inactive".
    std::function<bool()> current = [] { return true; };
};

class Pipeline : public ::testing::Test {
protected:
    std::shared_ptr<platform::clock::FakeClock> clock = std::make_shared<platform::clock::FakeClock>();
    // Shares the clock of the pipeline, so advancing the dispatcher moves timers and timestamps
    // together. Advancing the clock by itself moves the timestamps and leaves the timers unfired.
    std::shared_ptr<platform::dispatch::VirtualDispatcher> dispatcher =
        std::make_shared<platform::dispatch::VirtualDispatcher>(clock);
    // submit passes whatever session is in this member at the time of the call, so replacing it
    // affects later requests and sets their run counts back to zero.
    std::shared_ptr<testing::ScriptedSession> session = std::make_shared<testing::ScriptedSession>();
    std::shared_ptr<testing::RecordingEngine> engine = std::make_shared<testing::RecordingEngine>();
    int retirements = 0;

    // By default one request may wait behind the running one. The watchdog is 1.0 second, which is
    // the 1000 ms the timeout tests step up to.
    std::shared_ptr<BrowserDecisionPipeline> make(std::int64_t maximumQueued = 1, bool agent = false) {
        BrowserDecisionPipeline::Options options;
        options.maximumQueued = maximumQueued;
        options.modelWatchdog = 1.0;
        options.dispatcher = dispatcher;
        options.clock = clock;
        options.engine = engine;
        // Having a retirement callback changes what follows a watchdog: with it the pipeline stops
        // for good, without it queued work stays and runs later.
        if (agent) {
            options.retirement = [this] { ++retirements; };
        }
        return BrowserDecisionPipeline::create(options);
    }
    // False means the request was refused and its completion will not be called. True means it was
    // taken, and the answer may already have arrived before this returns.
    bool submit(BrowserDecisionPipeline& p, const Request& r, Answers& answers) {
        return p.classify(r.connection, r.browser, r.submission, r.fingerprint, r.url, r.title, r.screenshot, session,
                          r.capture, r.context, r.encoder, r.resolve, r.current, answers.completion());
    }
    // Flattens the event log, oldest first, into "event/phase/reason" strings, so that one
    // comparison covers all three parts.
    static std::vector<std::string> events(BrowserDecisionPipeline& p) {
        std::vector<std::string> out;
        const auto debug = p.debugSnapshot();
        for (const auto& e : debug["recent"]) {
            out.push_back(e["event"].get<std::string>() + "/" + e["phase"].get<std::string>() + "/" +
                          e["reason"].get<std::string>());
        }
        return out;
    }
};

// With one waiting place, sub-1 runs, sub-2 waits, and sub-3 takes the place of sub-2. The session
// therefore sees sub-1 and then sub-3, two runs for three requests.
TEST_F(Pipeline, NewestWaitingRequestSupersedesTheQueuedOneAndRunsAfterTheActive) {
    auto p = make();
    Answers a, b, c;
    Request r;
    ASSERT_TRUE(submit(*p, r, a));
    r.submission = "sub-2";
    ASSERT_TRUE(submit(*p, r, b));
    r.submission = "sub-3";
    ASSERT_TRUE(submit(*p, r, c));
    // The displaced request is answered while the third one is being submitted, before the running
    // one has finished.
    EXPECT_EQ(b.reason(), "superseded");
    EXPECT_EQ(session->total(), 1u);
    EXPECT_EQ(session->front().submissionID, "sub-1");
    EXPECT_EQ(session->front().image, "jpeg-bytes");
    // One release both answers sub-1 and starts the waiting request; no dispatcher step is needed
    // in between.
    session->release(pageDecision("FOCUSED"));
    ASSERT_EQ(a.count(), 1u);
    EXPECT_EQ(a.list[0].classification->classification, "FOCUSED");
    EXPECT_EQ(session->total(), 2u);
    EXPECT_EQ(session->front().submissionID, "sub-3");
    session->release(pageDecision("NEUTRAL"));
    EXPECT_EQ(c.count(), 1u);
    // Still one answer: the displaced request is not answered again when later runs finish.
    EXPECT_EQ(b.count(), 1u);
}

// The second submission of a capture joins the first as another listener. This must hold both when
// the capture is already running and when it still waits behind a blocker.
TEST_F(Pipeline, RepeatedSubmissionOfOneCaptureSharesOneRun) {
    for (const bool whileQueued : {false, true}) {
        SCOPED_TRACE(whileQueued ? "queued" : "running");
        auto p = make();
        Answers blocker, first, second;
        if (whileQueued) {
            Request other;
            other.submission = "other";
            ASSERT_TRUE(submit(*p, other, blocker));
        }
        // The reservation has to come first, because a request naming an unreserved capture is
        // answered "superseded" without a run.
        ASSERT_TRUE(p->reserveCapture("cap", "chromium:chrome:p:1", false));
        Request r;
        r.capture = "cap";
        ASSERT_TRUE(submit(*p, r, first));
        ASSERT_TRUE(submit(*p, r, second));
        EXPECT_EQ(first.count() + second.count(), 0u);
        // Releasing the blocker starts the shared run, which makes the session pending again, so a
        // single release would not be enough in the queued pass.
        while (session->pending() > 0) {
            session->release(pageDecision("DISTRACTING"));
        }
        ASSERT_EQ(first.count(), 1u);
        ASSERT_EQ(second.count(), 1u);
        // Two runs when queued, the blocker and the shared one; a single run otherwise. Two
        // listeners without sharing would have made one more in either pass.
        EXPECT_EQ(session->total(), whileQueued ? 2u : 1u);
        EXPECT_EQ(first.list[0].action.type, "redirect");
        // One run, but each listener gets a decision ID of its own.
        EXPECT_NE(first.list[0].classification->decisionID, second.list[0].classification->decisionID);
        session = std::make_shared<testing::ScriptedSession>();
    }
}

// Each case changes one field of a request and sends it again under the same capture. A single
// difference is enough to stop it from joining the run, a missing screenshot or encoder identity
// included.
TEST_F(Pipeline, ACaptureSubmittedWithOtherContentOrByAnotherRequestConflicts) {
    const std::vector<std::pair<std::string, std::function<void(Request&)>>> cases = {
        {"submission", [](Request& r) { r.submission = "sub-x"; }},
        {"connection", [](Request& r) { r.connection = "conn-x"; }},
        {"browser", [](Request& r) { r.browser = BrowserIdentity::brave; }},
        {"fingerprint", [](Request& r) { r.fingerprint = "fp-x"; }},
        {"url", [](Request& r) { r.url = "https://example.com/x"; }},
        {"title", [](Request& r) { r.title = "X"; }},
        {"screenshot", [](Request& r) { r.screenshot = "data:image/jpeg;base64," + platform::crypto::base64Encode("x"); }},
        {"no screenshot", [](Request& r) { r.screenshot.reset(); }},
        {"encoder identity", [](Request& r) { r.encoder = "other"; }},
        {"no encoder identity", [](Request& r) { r.encoder.reset(); }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        auto p = make();
        // Reserved once for both submissions: the first uses the reservation up, and the second is
        // judged against the run that already holds the capture.
        ASSERT_TRUE(p->reserveCapture("cap", "k", false));
        Request r;
        r.capture = "cap";
        Answers first, second;
        ASSERT_TRUE(submit(*p, r, first));
        change(r);
        // A conflict is an answer and not a refusal, so this returns true and the completion
        // receives the reason.
        ASSERT_TRUE(submit(*p, r, second));
        EXPECT_EQ(second.reason(), "duplicate_conflict");
        EXPECT_EQ(first.count(), 0u) << "the running transaction is unaffected";
        session->release(pageDecision("NEUTRAL"));
        EXPECT_EQ(first.count(), 1u);
        // The finished run answers its own listener alone; the conflicting request keeps the one
        // answer it had.
        EXPECT_EQ(second.count(), 1u);
    }
}

// Requests that are decided during admission. Each is taken, answered before submit returns, and
// never reaches the session.
TEST_F(Pipeline, ImmediateAnswers) {
    struct Case {
        std::string name;
        std::function<void(BrowserDecisionPipeline&, Request&)> arrange;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"released capture", [](BrowserDecisionPipeline& p, Request& r) {
             // Reserving and then releasing leaves the capture as if it had never been reserved,
             // so this case and the next expect the same reason.
             p.reserveCapture("cap", "k", false);
             p.releaseCapture(std::string("cap"));
             r.capture = "cap";
         }, "superseded"},
        {"capture never reserved", [](BrowserDecisionPipeline&, Request& r) { r.capture = "cap"; }, "superseded"},
        {"not current", [](BrowserDecisionPipeline& p, Request& r) {
             p.reserveCapture("cap", "k", false);
             r.capture = "cap";
             // Not current at admission already, which ends the request even though its
             // reservation is valid.
             r.current = [] { return false; };
         }, "session_inactive"},
        {"resolved by the caller", [](BrowserDecisionPipeline& p, Request& r) {
             p.reserveCapture("cap", "k", false);
             r.capture = "cap";
             r.resolve = [] { return true; };
         }, "cached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = make();
        Request r;
        c.arrange(*p, r);
        Answers a;
        EXPECT_TRUE(submit(*p, r, a));
        EXPECT_EQ(a.reason(), c.reason);
        // The session is not called, so nothing needs releasing and the slot stays free.
        EXPECT_EQ(session->total(), 0u);
        EXPECT_FALSE(p->hasCaptureReservation("cap")) << "an answered request consumes its reservation";
    }
}

// The mode "explanation" in the context is what protects a waiting request. It may push out
// ordinary work, but ordinary work that arrives later is refused and cannot push it out.
TEST_F(Pipeline, AWaitingExplanationIsNeverDisplacedByOrdinaryWork) {
    auto p = make();
    Answers running, ordinary, explanation, late;
    Request r;
    ASSERT_TRUE(submit(*p, r, running));
    r.submission = "ordinary";
    ASSERT_TRUE(submit(*p, r, ordinary));
    r.submission = "explain";
    r.context = neighbours::BrowserAssessmentContext{"explanation", "research", {}};
    ASSERT_TRUE(submit(*p, r, explanation));
    // The single waiting place held the ordinary request, so the explanation could enter by
    // displacing it.
    EXPECT_EQ(ordinary.reason(), "superseded");
    r.submission = "late";
    // Without the context the request is ordinary again, which is what makes the next submission
    // refusable.
    r.context.reset();
    EXPECT_FALSE(submit(*p, r, late));
    EXPECT_EQ(late.count(), 0u) << "a refused request is never answered by the pipeline";
    session->release(pageDecision("NEUTRAL"));
    // The explanation kept its place through the refused attempt and starts as soon as the running
    // request ends.
    EXPECT_EQ(session->front().submissionID, "explain");
    EXPECT_EQ(session->front().context->mode, "explanation");
}

// A limit of zero refuses even when nothing is running, so an idle pipeline gives no exception for
// the first request.
TEST_F(Pipeline, NoAdmissionWhenMaximumQueuedIsZero) {
    auto p = make(0);
    Answers a;
    EXPECT_FALSE(submit(*p, Request{}, a));
    EXPECT_FALSE(p->reserveCapture("cap", "k", false));
    EXPECT_EQ(a.count(), 0u);
    // One event for two refusals: the refused request is logged, the refused reservation is not.
    EXPECT_EQ(events(*p), std::vector<std::string>{"completed/rejected/overloaded"});
}

// Two listeners share a capture that waits behind a blocker, and the first stops being current
// during the wait. The run must go ahead for the second one, while the first is still told why it
// got no decision.
TEST_F(Pipeline, TheFirstCurrentListenerDispatches) {
    auto p = make();
    Answers blocker, stale, fresh;
    Request other;
    other.submission = "blocker";
    ASSERT_TRUE(submit(*p, other, blocker));
    ASSERT_TRUE(p->reserveCapture("cap", "k", false));
    std::atomic<bool> firstCurrent{true};
    Request r;
    r.capture = "cap";
    r.current = [&] { return firstCurrent.load(); };
    ASSERT_TRUE(submit(*p, r, stale));
    r.current = [] { return true; };
    ASSERT_TRUE(submit(*p, r, fresh));
    // Changed after admission and before the start, so the check made at the start is the one that
    // sees it.
    firstCurrent = false;
    // Ends the blocker. The waiting run then looks for a current listener, passes over the first
    // and goes on with the second.
    session->release(pageDecision("FOCUSED"));
    ASSERT_EQ(session->pending(), 1u) << "the second listener dispatched the run";
    session->release(pageDecision("FOCUSED"));
    EXPECT_EQ(stale.reason(), "session_inactive");
    ASSERT_EQ(fresh.count(), 1u);
    EXPECT_TRUE(fresh.list[0].classification);

    // No listener current: the run ends without the model.
    Answers gone;
    Request g;
    g.submission = "gone";
    std::atomic<int> asked{0};
    // The counter is 1 at the first question, which answers true and admits the request; at the
    // second it is 2, which answers false and ends the run before the session is called.
    g.current = [&] { return ++asked == 1; }; // current at admission only
    ASSERT_TRUE(submit(*p, g, gone));
    EXPECT_EQ(gone.reason(), "session_inactive");
    // The blocker and the shared run make two; the last request adds none.
    EXPECT_EQ(session->total(), 2u);
    EXPECT_EQ(engine->finished.size(), 1u);
}

// The redirect depends on the exact word, letter case included: "distracting" leads to no action
// although "DISTRACTING" redirects.
TEST_F(Pipeline, RedirectOnlyForDistracting) {
    for (const auto& [word, action] : std::vector<std::pair<std::string, std::string>>{
             {"DISTRACTING", "redirect"}, {"FOCUSED", "none"}, {"NEUTRAL", "none"}, {"distracting", "none"}}) {
        auto p = make();
        Answers a;
        ASSERT_TRUE(submit(*p, Request{}, a));
        auto decision = pageDecision(word);
        // A denied permission is passed on with the classification and does not affect the action:
        // FOCUSED with DENIED still gives "none".
        decision.permission = neighbours::BrowserPermissionAssessment{"DENIED", "no"};
        session->release(decision);
        ASSERT_EQ(a.count(), 1u);
        EXPECT_EQ(a.list[0].action.type, action) << word;
        EXPECT_EQ(a.list[0].classification->permission, (BrowserPermissionResult{"DENIED", "no"}));
        EXPECT_FALSE(a.list[0].reason);
    }
}

// A plain run times out after 1000 ms, and one with an assessment context after 2000 ms. Each is
// tested one millisecond before its limit and exactly on it.
TEST_F(Pipeline, WatchdogAtOnceOrTwiceTheDelay) {
    for (const bool withContext : {false, true}) {
        SCOPED_TRACE(withContext ? "assessment context" : "plain");
        auto p = make();
        Answers a, next;
        Request r;
        if (withContext) {
            r.context = neighbours::BrowserAssessmentContext{"check", "", {{"T1", "task"}}};
        }
        ASSERT_TRUE(submit(*p, r, a));
        // Kept now, because later the front of the session belongs to another run.
        const auto id = session->front().cancellationID;
        r.submission = "next";
        // The waiting request is plain in both passes. In the second it waits 2000 ms, twice its
        // own limit, without timing out, so waiting does not count towards the watchdog.
        r.context.reset();
        ASSERT_TRUE(submit(*p, r, next));
        dispatcher->advance(withContext ? 1999ms : 999ms);
        EXPECT_EQ(a.count(), 0u);
        dispatcher->advance(1ms);
        EXPECT_EQ(a.reason(), "watchdog_timeout");
        // The timeout also asks the engine to cancel that run; answering the listener alone would
        // leave the model working.
        EXPECT_EQ(engine->cancelledIDs().back(), id);
        EXPECT_EQ(next.count(), 0u) << "the application build keeps queued work behind the stuck run";
        session->release(pageDecision("FOCUSED")); // the late answer frees the slot only
        EXPECT_EQ(a.count(), 1u);
        // The timed-out run held its slot until the session let go of it; the waiting request is
        // now the one pending.
        EXPECT_EQ(session->pending(), 1u);
        session->release(pageDecision("FOCUSED"));
        EXPECT_EQ(next.count(), 1u);
        session = std::make_shared<testing::ScriptedSession>();
    }
}

// With a retirement callback, a timeout ends the whole pipeline: the running and the waiting
// request are both answered, reservations are dropped, and the callback follows 1000 ms later.
TEST_F(Pipeline, TheAgentRetiresAfterAWatchdog) {
    auto p = make(1, true);
    Answers a, queued, later;
    ASSERT_TRUE(submit(*p, Request{}, a));
    ASSERT_TRUE(p->reserveCapture("cap", "k", false));
    Request q;
    q.submission = "queued";
    ASSERT_TRUE(submit(*p, q, queued));
    dispatcher->advance(1000ms);
    EXPECT_EQ(a.reason(), "watchdog_timeout");
    EXPECT_EQ(queued.reason(), "watchdog_timeout");
    EXPECT_FALSE(p->hasCaptureReservation("cap"));
    EXPECT_FALSE(p->reserveCapture("cap2", "k", false));
    // Still taken after the timeout, but answered at once with the same reason, so callers need no
    // special path while the pipeline is retiring.
    ASSERT_TRUE(submit(*p, Request{}, later));
    EXPECT_EQ(later.reason(), "watchdog_timeout");
    EXPECT_EQ(retirements, 0);
    // 999 ms and then 1 ms more: the callback must not come before the full second, and it comes
    // once.
    dispatcher->advance(999ms);
    EXPECT_EQ(retirements, 0);
    dispatcher->advance(1ms);
    EXPECT_EQ(retirements, 1);
    // The late answer would normally free the slot and start waiting work; here the session count
    // has to stay at one.
    session->release(pageDecision("FOCUSED"));
    EXPECT_EQ(session->total(), 1u) << "nothing starts once retired";
}

// Closing a connection answers its own listeners, whether they wait or run. The running model work
// is cancelled only when its own connection closes.
TEST_F(Pipeline, ConnectionClose) {
    auto p = make();
    Answers running, queued;
    ASSERT_TRUE(submit(*p, Request{}, running));
    Request q;
    q.connection = "conn-2";
    q.submission = "q";
    ASSERT_TRUE(submit(*p, q, queued));
    p->cancel("conn-2");
    EXPECT_EQ(queued.reason(), "native_disconnected");
    EXPECT_TRUE(engine->cancelledIDs().empty()) << "the run of another connection goes on";
    const auto id = session->front().cancellationID;
    p->cancel("conn-1");
    EXPECT_EQ(running.reason(), "native_disconnected");
    EXPECT_EQ(engine->cancelledIDs(), std::vector<std::string>{id});
    // The cancelled run comes back without a decision. It frees the slot, but its listener was
    // already answered, so the count stays at one.
    session->release(std::nullopt);
    EXPECT_EQ(running.count(), 1u);
    EXPECT_EQ(session->total(), 1u) << "the queued transaction that lost its listener never starts";
    EXPECT_EQ(events(*p).back(), "completed/completed/native_disconnected");
}

// Waiting work is dropped, while the running request keeps its listener and gets its decision as
// usual.
TEST_F(Pipeline, SupersedeAllAnswersOnlyQueuedWork) {
    auto p = make();
    Answers running, queued;
    ASSERT_TRUE(submit(*p, Request{}, running));
    Request q;
    q.submission = "q";
    ASSERT_TRUE(submit(*p, q, queued));
    p->supersedeAll();
    EXPECT_EQ(queued.reason(), "superseded");
    EXPECT_EQ(running.count(), 0u);
    session->release(pageDecision("FOCUSED"));
    EXPECT_TRUE(running.list.at(0).classification);
    EXPECT_EQ(session->total(), 1u);
}

// A clear answers the running and the waiting request, and empties reservations, records and
// events. The session still holds the old run, so its late result must neither answer again nor
// write into the emptied log.
TEST_F(Pipeline, ClearDuringARun) {
    auto p = make();
    Answers running, queued;
    ASSERT_TRUE(submit(*p, Request{}, running));
    Request q;
    q.submission = "q";
    ASSERT_TRUE(submit(*p, q, queued));
    BrowserClassification applied{"d1", "ARTICLE", "FOCUSED", "REGULAR", false, std::nullopt};
    // Gives the clear something to remove; otherwise the empty snapshot further down would prove
    // nothing.
    p->recordApplied(applied, BrowserIdentity::chrome, "https://example.com/");
    ASSERT_EQ(p->snapshot().size(), 1u);
    p->reserveCapture("cap", "k", false);
    p->clear();
    EXPECT_EQ(running.reason(), "session_inactive");
    EXPECT_EQ(queued.reason(), "session_inactive");
    EXPECT_FALSE(p->hasCaptureReservation("cap"));
    EXPECT_TRUE(p->snapshot().empty());
    EXPECT_TRUE(events(*p).empty());
    EXPECT_EQ(p->debugSnapshot()["active"], nullptr) << "the old run is not shown";
    session->release(pageDecision("FOCUSED"));
    EXPECT_EQ(running.count(), 1u);
    EXPECT_TRUE(events(*p).empty()) << "events of the old generation are not written";

    // A decision applied late, after a clear, is not recorded.
    p->recordApplied(applied, BrowserIdentity::chrome, "u", [&] {
        p->clear();
        return true;
    });
    EXPECT_TRUE(p->snapshot().empty());
}

// Two slots are shared by reservations, the running request and the waiting one. With a and b
// reserved, c finds no room; with a run and a waiting request, e finds none either.
TEST_F(Pipeline, CaptureReservationSlots) {
    auto p = make();
    EXPECT_TRUE(p->reserveCapture("a", "chromium:chrome:p1:1", false));
    EXPECT_TRUE(p->reserveCapture("a", "chromium:chrome:p1:1", false)) << "same key and kind again";
    EXPECT_FALSE(p->reserveCapture("a", "chromium:chrome:p1:2", false)) << "another key";
    EXPECT_FALSE(p->reserveCapture("a", "chromium:chrome:p1:1", true)) << "another kind";
    EXPECT_TRUE(p->reserveCapture("b", "chromium:chrome:p2:1", false));
    EXPECT_FALSE(p->reserveCapture("c", "k", false)) << "a third slot";
    // Releases by key prefix: it matches the key of a, "chromium:chrome:p1:1", but not the key of
    // b, which has p2. Without a capture and a prefix, as in the next call, every reservation
    // goes.
    p->releaseCaptures(std::nullopt, std::string("chromium:chrome:p1:"));
    EXPECT_FALSE(p->hasCaptureReservation("a"));
    EXPECT_TRUE(p->hasCaptureReservation("b"));
    p->releaseCaptures(std::nullopt, std::nullopt);
    EXPECT_FALSE(p->hasCaptureReservation("b"));

    // A run holds a slot; its capture counts as already in the pipeline.
    ASSERT_TRUE(p->reserveCapture("run", "k", false));
    Answers running, queued, explanation;
    Request r;
    r.capture = "run";
    ASSERT_TRUE(submit(*p, r, running));
    EXPECT_TRUE(p->reserveCapture("run", "other", true)) << "already in the pipeline";
    // The run takes one slot and d the other, so e is refused until d is released or the run ends.
    EXPECT_TRUE(p->reserveCapture("d", "k", false));
    EXPECT_FALSE(p->reserveCapture("e", "k", false));
    p->releaseCapture(std::string("d"));
    Request q;
    q.submission = "q";
    ASSERT_TRUE(submit(*p, q, queued));
    EXPECT_FALSE(p->reserveCapture("e", "k", false)) << "running and queued: none";

    // An explicit reservation displaces queued ordinary work and ordinary reservations.
    EXPECT_TRUE(p->reserveCapture("x", "k", true));
    EXPECT_EQ(queued.reason(), "superseded");
    EXPECT_FALSE(p->reserveCapture("f", "k", false)) << "beside an explicit one";
    EXPECT_EQ(events(*p).back(), "completed/queued/superseded");
}

// Both ordinary reservations go when the explicit one is made. The owner of a dropped one learns
// of it on submitting, with the same answer as for a capture that was never reserved.
TEST_F(Pipeline, AnExplicitReservationDropsOrdinaryOnes) {
    auto p = make();
    ASSERT_TRUE(p->reserveCapture("a", "k1", false));
    ASSERT_TRUE(p->reserveCapture("b", "k2", false));
    EXPECT_TRUE(p->reserveCapture("x", "k3", true));
    Answers dropped;
    Request r;
    r.capture = "a";
    ASSERT_TRUE(submit(*p, r, dropped));
    EXPECT_EQ(dropped.reason(), "superseded");
    EXPECT_EQ(session->total(), 0u);
}

TEST_F(Pipeline, RecordsAreCapped) {
    auto p = make();
    // 41 decisions, d0 to d40, against a limit of 40: the oldest, d0, falls out, leaving d40 at
    // the front and d1 at the back.
    for (int i = 0; i < 41; ++i) {
        p->recordApplied({"d" + std::to_string(i), "ARTICLE", "FOCUSED", "REGULAR", false, std::nullopt},
                         BrowserIdentity::chrome, "u");
    }
    const auto decisions = p->snapshot();
    ASSERT_EQ(decisions.size(), 40u);
    EXPECT_EQ(decisions.front()["id"], "d40") << "newest first";
    EXPECT_EQ(decisions.back()["id"], "d1");
    EXPECT_EQ(decisions.front()["surface"], "CONTENT");

    // 65 events against a limit of 64 push out s0. This list runs oldest first, the other way
    // round from the decisions, so s1 is at the front.
    for (int i = 0; i < 65; ++i) {
        p->recordActionResult("s" + std::to_string(i), true, std::nullopt);
    }
    const auto recent = p->debugSnapshot()["recent"];
    ASSERT_EQ(recent.size(), 64u);
    EXPECT_EQ(recent.front()["submission_id"], "s1");
}

TEST_F(Pipeline, ActionResultsAndDiagnosticPages) {
    auto p = make();
    // No request has this submission ID. The result is logged all the same, with the default
    // reason "rejected", and the fields that would come from a request are left out.
    p->recordActionResult("nobody", false, std::nullopt);
    auto recent = p->debugSnapshot()["recent"];
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0]["event"], "action_rejected");
    EXPECT_EQ(recent[0]["reason"], "rejected");
    EXPECT_FALSE(recent[0].contains("url"));
    EXPECT_FALSE(recent[0].contains("browser"));

    Answers a, q;
    Request r;
    ASSERT_TRUE(submit(*p, r, a));
    // Moves the clock without the dispatcher, so three seconds can pass in this test without the
    // one-second watchdog ending the run.
    clock->advance(2s);
    Request waiting;
    waiting.submission = "waiting";
    ASSERT_TRUE(submit(*p, waiting, q));
    clock->advance(1s);
    auto debug = p->debugSnapshot();
    EXPECT_EQ(debug["is_active"], true);
    EXPECT_EQ(debug["active"]["assessment_mode"], "initial");
    EXPECT_EQ(debug["active"]["phase"], "model_started");
    // 2 s before the second request and 1 s after it give 3000 ms for the running request and 1000
    // ms for the waiting one.
    EXPECT_DOUBLE_EQ(debug["active"]["elapsed_ms"].get<double>(), 3000.0);
    EXPECT_DOUBLE_EQ(debug["queued"]["elapsed_ms"].get<double>(), 1000.0) << "from admission until it starts";
    session->release(pageDecision("FOCUSED"));
    p->recordActionResult("sub-1", true, std::string("closed"));
    recent = p->debugSnapshot()["recent"];
    // Counted from the end: the action result is last and one more event lies between it and the
    // classification. The reference points into recent, so recent must not be assigned again while
    // it is used.
    const auto& classified = recent[recent.size() - 3];
    EXPECT_EQ(classified["event"], "classified");
    EXPECT_EQ(classified["llm_ms"], 12);
    EXPECT_EQ(classified["prefix_warm"], true);
    EXPECT_FALSE(classified.contains("decode_ms")) << "not a number";
    EXPECT_EQ(classified["model_page"], "FOCUSED");
    const auto& action = recent.back();
    EXPECT_EQ(action["event"], "action_applied");
    EXPECT_EQ(action["reason"], "closed");
    // The call gave only the submission ID, so the page and browser were looked up from the
    // request that carried it.
    EXPECT_EQ(action["url"], "https://example.com/a");
    EXPECT_EQ(action["browser"], "chrome");
}

// Classify, cancel, supersede and clear from many threads against a session that answers from its own
// threads: every listener is answered exactly once, none while the pipeline's lock is held (an answer
// calls back into the pipeline, which would deadlock on the held lock), and the run ends.
TEST(PipelineConcurrency, EveryListenerIsAnsweredOnceWithoutTheLock) {
    auto engine = std::make_shared<testing::RecordingEngine>();
    auto session = std::make_shared<testing::ScriptedSession>();
    BrowserDecisionPipeline::Options options;
    // 50 ms of real time, short enough for a run that gets no answer to time out while the test is
    // still waiting.
    options.modelWatchdog = 0.05;
    options.dispatcher = platform::dispatch::systemDispatcher();
    options.engine = engine;
    auto p = BrowserDecisionPipeline::create(options);
    constexpr int kThreads = 6;
    constexpr int kPerThread = 150;
    // One counter for each request, 6 * 150 = 900 in all. A request's place is t * 150 + i, so
    // turn 5 of thread 2 counts at 305.
    std::vector<std::atomic<int>> answers(kThreads * kPerThread);
    std::atomic<int> refused{0};
    std::atomic<bool> done{false};
    std::thread model([&] {
        // Fixed seeds give each thread the same choices in every run; the order in which the
        // threads meet still varies.
        std::mt19937 random(7);
        while (!done) {
            // About one release in three brings no decision, so failed runs are mixed with
            // successful ones.
            session->tryRelease(random() % 3 ? std::optional(pageDecision("FOCUSED")) : std::nullopt);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            for (int i = 0; i < kPerThread; ++i) {
                const int index = t * kPerThread + i;
                // Four captures, three connections and four submissions among six threads, so that
                // joins, conflicts and cancellations of another thread's work happen often.
                const std::string capture = "cap-" + std::to_string(random() % 4);
                switch (random() % 8) {
                case 0:
                    p->cancel("conn-" + std::to_string(random() % 3));
                    break;
                case 1:
                    p->supersedeAll();
                    break;
                case 2:
                    p->clear();
                    break;
                case 3:
                    p->cancelSubmission("sub-" + std::to_string(random() % 4));
                    break;
                default:
                    // Half of the turns reserve, and one in five of those explicitly. The result
                    // is ignored, since a refused or dropped reservation is one more case the
                    // request below must survive.
                    p->reserveCapture(capture, "k", random() % 5 == 0);
                    break;
                }
                const bool withCapture = random() % 2;
                const bool taken = p->classify(
                    "conn-" + std::to_string(random() % 3), BrowserIdentity::chrome, "sub-" + std::to_string(random() % 4),
                    "fp", "u", "t", std::nullopt, session, withCapture ? std::optional(capture) : std::nullopt,
                    std::nullopt, std::nullopt, [] { return false; }, [] { return true; },
                    [&, index](std::optional<BrowserClassification>, BrowserAction, std::optional<std::string>) {
                        // The index is captured by value, because the answer may come after this
                        // turn, or this thread, has ended.
                        ++answers[index];
                        (void)p->hasCaptureReservation("probe");
                    });
                // A refused request gets no completion call, so it is counted here. If the
                // pipeline answered it as well, its counter would reach 2 and fail the last check.
                if (!taken) {
                    ++answers[index];
                    ++refused;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Drain: the model answers what is left; the watchdog answers a run the model never completes.
    EXPECT_TRUE(quenlith::testing::eventually([&] {
        // Each poll releases another run, since finishing one may start the next that waited
        // behind it.
        session->tryRelease(std::nullopt);
        for (const auto& a : answers) {
            if (a.load() == 0) {
                return false;
            }
        }
        return true;
    }));
    // Set before the join, because the model thread loops until it sees this.
    done = true;
    model.join();
    // Empties the session before the counters are read, so that a second answer caused by a late
    // result would still be seen.
    while (session->tryRelease(std::nullopt)) {
    }
    // Exactly one: 0 would be a forgotten listener, 2 one that was answered twice.
    for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_EQ(answers[i].load(), 1) << "request " << i;
    }
}

} // namespace
} // namespace quenlith::browser
