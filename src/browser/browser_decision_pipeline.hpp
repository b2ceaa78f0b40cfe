#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser_classification_session.hpp"
#include "browser/browser_enumerations.hpp"
#include "browser/browser_json.hpp"
#include "browser/browser_model_engine.hpp"
#include "browser/browser_response.hpp"
#include "platform/clock/clock.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/locks/thread_safety_annotations.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "neighbours/browser_assessment.hpp"

namespace quenlith::browser {

// Turns classify requests into at most one model run at a time: one active transaction and one
// waiting one (the newest wins), repeated submissions of one capture sharing a run, a watchdog per
// run, cancellation by connection, submission, the extension's cancel and the session's end. Beside
// the queue it holds the capture reservations, the diagnostic events and the applied decisions.
//
// One non-recursive lock guards everything; callables of the callers (isCurrent,
// resolveBeforeDispatch, completions) never run while it is held, and every listener is answered
// exactly once, after the lock is released, on the thread that caused the answer.
class BrowserDecisionPipeline : public std::enable_shared_from_this<BrowserDecisionPipeline> {
public:
    // (classification, action, reason): a classification answer has no reason; every other answer has
    // no classification, action "none" and a reason word.
    using Completion =
        std::function<void(std::optional<BrowserClassification>, BrowserAction, std::optional<std::string>)>;
    using Predicate = std::function<bool()>;

    struct Options {
        // Below 1 nothing is admitted and nothing reserved.
        std::int64_t maximumQueued = 1;
        // Base watchdog of a model run, seconds; doubled for a request with an assessment context.
        double modelWatchdog = 20.0;
        std::shared_ptr<platform::dispatch::Dispatcher> dispatcher; // default: the process's
        std::shared_ptr<platform::clock::Clock> clock;              // wall clock of records; default: the system's
        std::shared_ptr<BrowserModelEngine> engine;                 // default: the shared engine
        // Set by the runtime agent: after a watchdog expiry the pipeline retires (admits, starts and
        // reserves nothing more) and this runs 1.0 s later on the watchdog queue. Unset: the pipeline
        // keeps accepting work behind the stuck run.
        std::function<void()> retirement;
        double retirementDelay = 1.0;
    };

    static std::shared_ptr<BrowserDecisionPipeline> create(Options options);
    BrowserDecisionPipeline(const BrowserDecisionPipeline&) = delete;
    BrowserDecisionPipeline& operator=(const BrowserDecisionPipeline&) = delete;

    // --- Work --------------------------------------------------------------------------------------
    // True when the request was taken (answered already or later); false when refused, in which case
    // the completion is never called and the caller answers "overloaded".
    bool classify(const std::string& connectionID, BrowserIdentity browser, const std::string& submissionID,
                  const std::string& documentFingerprint, const std::string& url, const std::string& title,
                  const std::optional<std::string>& screenshot, std::shared_ptr<BrowserClassificationSession> session,
                  const std::optional<std::string>& captureID,
                  const std::optional<neighbours::BrowserAssessmentContext>& assessmentContext,
                  const std::optional<std::string>& encoderIdentity, Predicate resolveBeforeDispatch,
                  Predicate isCurrent, Completion completion) EXCLUDES(lock_);
    void cancel(const std::string& connectionID) EXCLUDES(lock_);
    bool cancelSubmission(const std::string& submissionID, const std::string& reason = "hard_cancel_requested")
        EXCLUDES(lock_);
    void supersedeAll() EXCLUDES(lock_);
    void clear() EXCLUDES(lock_);

    // --- Capture reservations ----------------------------------------------------------------------
    bool reserveCapture(const std::string& assessmentID, const std::string& key, bool explicitCapture) EXCLUDES(lock_);
    bool hasCaptureReservation(const std::string& assessmentID) EXCLUDES(lock_);
    void releaseCapture(const std::optional<std::string>& assessmentID) EXCLUDES(lock_);
    void releaseCaptures(const std::optional<std::string>& key, const std::optional<std::string>& profilePrefix)
        EXCLUDES(lock_);

    // --- Records -----------------------------------------------------------------------------------
    void recordApplied(const BrowserClassification& classification, BrowserIdentity browser, const std::string& url,
                       const Predicate& isCurrent = {}) EXCLUDES(lock_);
    // The applied decisions, newest first.
    JSONValue snapshot() EXCLUDES(lock_);
    void recordActionResult(const std::string& submissionID, bool accepted, const std::optional<std::string>& reason)
        EXCLUDES(lock_);
    // {"is_active", "active", "queued", "recent"}.
    JSONValue debugSnapshot() EXCLUDES(lock_);

    static constexpr std::size_t maximumEvents = 64;
    static constexpr std::size_t maximumDecisions = 40;

private:
    struct Listener {
        std::string connectionID;
        BrowserIdentity browser = BrowserIdentity::chrome;
        std::string submissionID;
        Predicate isCurrent;
        Completion completion;
    };
    struct Transaction;
    struct Reservation {
        std::string key;
        bool explicitCapture = false;
    };
    using Answer = std::pair<Listener, std::string>;

    explicit BrowserDecisionPipeline(Options options);

    double wallNow() const;
    static void answer(const Listener& listener, const std::string& reason);
    static void answerAll(const std::vector<Listener>& listeners, const std::string& reason);
    static bool isExplanation(const Transaction& transaction);

    void startNext() EXCLUDES(lock_);
    void modelCompleted(const std::shared_ptr<Transaction>& transaction, std::optional<BrowserPageDecision> decision)
        EXCLUDES(lock_);
    void finish(const std::shared_ptr<Transaction>& transaction) EXCLUDES(lock_);
    void watchdogExpired(const std::shared_ptr<Transaction>& transaction, const std::shared_ptr<int>& token)
        EXCLUDES(lock_);
    void recordDiagnosticCompletion(const std::shared_ptr<Transaction>& transaction, const std::string& reason)
        EXCLUDES(lock_);

    JSONValue diagnosticPage(const Transaction& transaction, const std::string& phase, double now) const
        REQUIRES(lock_);
    void appendDiagnosticEvent(const std::string& event, const Transaction& transaction, const std::string& phase,
                               const std::string& reason, double at) REQUIRES(lock_);
    void appendEvent(JSONValue event) REQUIRES(lock_);
    bool captureInPipeline(const std::string& captureID) const REQUIRES(lock_);
    // The active or queued transaction of `captureID`; none when there is none.
    std::shared_ptr<Transaction> transactionOfCapture(const std::string& captureID) const REQUIRES(lock_);
    // `transaction` becomes the one queued, its listeners taking the place of the queued ones' (which
    // go to `superseded`); false when the queue takes nothing now (an explanation waits, or no room).
    bool queueLatest(const std::shared_ptr<Transaction>& transaction, std::vector<Listener>& superseded)
        REQUIRES(lock_);

    Options options_;
    platform::locks::CheckedMutex lock_;
    std::deque<std::shared_ptr<Transaction>> queued_ GUARDED_BY(lock_);
    std::shared_ptr<Transaction> active_ GUARDED_BY(lock_);
    bool retiring_ GUARDED_BY(lock_) = false;
    std::map<std::string, Reservation> captureReservations_ GUARDED_BY(lock_);
    std::deque<JSONValue> recent_ GUARDED_BY(lock_);
    std::uint64_t diagnosticGeneration_ GUARDED_BY(lock_) = 0;
    std::deque<JSONValue> diagnosticEvents_ GUARDED_BY(lock_);
};

} // namespace quenlith::browser
