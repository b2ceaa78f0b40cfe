/*
 * Turns page submissions into model classifications, running one at a time and keeping only the
 * newest waiting page. A request goes from classify through queueLatest to startNext, which hands
 * it to its session; modelCompleted then answers the listeners, and finish frees the slot and
 * starts the next. Cancellation and the watchdog can cut in at any stage. The queue, the active
 * transaction, the reservations and the listener lists are guarded by lock_. Listeners are moved
 * out under the lock and answered after its release, so whichever path takes a listener first is
 * the one that answers it.
 */
#include "browser/browser_decision_pipeline.hpp"

#include "browser/browser_pipeline_transaction.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/random.hpp"
#include "platform/dispatch/delay.hpp"
#include "platform/dispatch/system_dispatcher.hpp"

namespace quenlith::browser {

namespace {

// Takes the text after the first comma as base64, as in a data URL: "data:image/png;base64,AAAA"
// decodes "AAAA". A missing screenshot or one without a comma gives no image, and the page is
// still classified.
std::optional<std::string> decodedScreenshot(const std::optional<std::string>& screenshot) {
    if (!screenshot) {
        return std::nullopt;
    }
    const auto comma = screenshot->find(',');
    if (comma == std::string::npos) {
        return std::nullopt;
    }
    return platform::crypto::base64Decode(std::string_view(*screenshot).substr(comma + 1));
}

// Moves the listeners that match into `into`; how many moved.
template <class L, class Match>
std::size_t moveListenersIf(std::vector<L>& from, std::vector<L>& into, Match match) {
    // The target may already hold listeners from an earlier transaction, so growth is counted, not
    // size: 2 before and 3 after returns 1.
    const std::size_t before = into.size();
    std::erase_if(from, [&](L& l) {
        if (!match(l)) {
            return false;
        }
        into.push_back(std::move(l));
        return true;
    });
    return into.size() - before;
}

} // namespace

// Shared ownership is required: startNext uses weak_from_this, and without an owning shared_ptr
// its timer and model callbacks would find no pipeline and do nothing.
std::shared_ptr<BrowserDecisionPipeline> BrowserDecisionPipeline::create(Options options) {
    return std::shared_ptr<BrowserDecisionPipeline>(new BrowserDecisionPipeline(std::move(options)));
}

// Fills in the shared system services where the caller gave none, since later code uses these
// pointers without checking them.
BrowserDecisionPipeline::BrowserDecisionPipeline(Options options) : options_(std::move(options)) {
    if (!options_.dispatcher) {
        options_.dispatcher = platform::dispatch::systemDispatcher();
    }
    if (!options_.clock) {
        options_.clock = platform::clock::systemClock();
    }
    if (!options_.engine) {
        options_.engine = sharedBrowserModelEngine();
    }
}

// Wall time in seconds, for the timestamps on transactions and events. The watchdog does not
// depend on it but on the dispatcher's delay.
double BrowserDecisionPipeline::wallNow() const { return static_cast<double>(options_.clock->wallNanoseconds()) / 1e9; }

// An answer without a classification carries the action "none" and a reason, whereas a delivered
// classification carries no reason.
void BrowserDecisionPipeline::answer(const Listener& listener, const std::string& reason) {
    listener.completion(std::nullopt, BrowserAction{"none"}, reason);
}

// Call it without holding lock_, since completions are the callers' code and would otherwise run
// inside the pipeline's critical section.
void BrowserDecisionPipeline::answerAll(const std::vector<Listener>& listeners, const std::string& reason) {
    for (const auto& listener : listeners) {
        answer(listener, reason);
    }
}

bool BrowserDecisionPipeline::isExplanation(const Transaction& transaction) {
    return transaction.assessmentContext && transaction.assessmentContext->mode == "explanation";
}

// Needs lock_ held, which transactionOfCapture checks.
bool BrowserDecisionPipeline::captureInPipeline(const std::string& captureID) const {
    return transactionOfCapture(captureID) != nullptr;
}

// Returns true once the request is answered or its listener is attached to a transaction. False
// means queueLatest refused it and the completion was not called, so the caller has to deal with
// the request itself; a capture reservation is used up by then.
bool BrowserDecisionPipeline::classify(const std::string& connectionID, BrowserIdentity browser,
                                       const std::string& submissionID, const std::string& documentFingerprint,
                                       const std::string& url, const std::string& title,
                                       const std::optional<std::string>& screenshot,
                                       std::shared_ptr<BrowserClassificationSession> session,
                                       const std::optional<std::string>& captureID,
                                       const std::optional<neighbours::BrowserAssessmentContext>& assessmentContext,
                                       const std::optional<std::string>& encoderIdentity,
                                       Predicate resolveBeforeDispatch, Predicate isCurrent, Completion completion) {
    Listener listener{connectionID, browser, submissionID, std::move(isCurrent), std::move(completion)};
    // Takes lock_ itself, so it must not be called while the lock is held. The retiring branch
    // below unlocks first for that reason.
    const auto dropReservation = [&] {
        if (captureID) {
            platform::locks::LockGuard guard(lock_);
            captureReservations_.erase(*captureID);
        }
    };

    // The caller's predicates run without the lock, and before the costlier work of decoding the
    // image.
    if (!listener.isCurrent()) {
        dropReservation();
        answer(listener, "session_inactive");
        return true;
    }
    if (resolveBeforeDispatch && resolveBeforeDispatch()) {
        dropReservation();
        answer(listener, "cached");
        return true;
    }
    // A capture must be reserved or already in the pipeline; otherwise it has been overtaken. This
    // early look avoids decoding a screenshot for nothing, but the lock is released afterwards, so
    // the result is checked again below.
    if (captureID) {
        bool found = false;
        {
            platform::locks::LockGuard guard(lock_);
            found = captureReservations_.contains(*captureID) || captureInPipeline(*captureID);
        }
        if (!found) {
            answer(listener, "superseded");
            return true;
        }
    }
    auto image = decodedScreenshot(screenshot);

    std::vector<Listener> superseded;
    bool hadActive = false;
    {
        platform::locks::UniqueLock guard(lock_);
        // Set by watchdogExpired when a retirement hook exists. From then on new pages are turned
        // away.
        if (retiring_) {
            guard.unlock();
            dropReservation();
            answer(listener, "watchdog_timeout");
            return true;
        }
        if (captureID) {
            if (const auto match = transactionOfCapture(*captureID)) {
                // Images are compared after decoding, so a difference in the text before the comma
                // does not matter.
                const bool sameContent = match->documentFingerprint == documentFingerprint && match->url == url &&
                                         match->title == title && match->image == image &&
                                         match->encoderIdentity == encoderIdentity;
                bool sameRequest = false;
                for (const auto& l : match->listeners) {
                    sameRequest = sameRequest || (l.connectionID == connectionID && l.browser == browser &&
                                                  l.submissionID == submissionID);
                }
                // A repeat of the same request joins the existing transaction, and one model run
                // answers both listeners. The same capture with, say, another title or another
                // submission ID is a conflict and leaves the first request untouched.
                if (sameContent && sameRequest) {
                    match->listeners.push_back(std::move(listener));
                    return true;
                }
                guard.unlock();
                answer(listener, "duplicate_conflict");
                return true;
            }
            // Erasing consumes the reservation, so one reservation admits one transaction. Nothing
            // to erase means it vanished after the first check, for example through clear().
            if (captureReservations_.erase(*captureID) == 0) {
                guard.unlock();
                answer(listener, "superseded");
                return true;
            }
        }

        auto transaction = std::make_shared<Transaction>();
        // The handle under which the session runs this page and by which the engine is later told
        // to cancel it.
        transaction->cancellationID = platform::crypto::randomUUID();
        transaction->documentFingerprint = documentFingerprint;
        transaction->url = url;
        transaction->title = title;
        transaction->image = std::move(image);
        transaction->captureID = captureID;
        transaction->session = std::move(session);
        transaction->assessmentContext = assessmentContext;
        transaction->encoderIdentity = encoderIdentity;
        transaction->resolveBeforeDispatch = std::move(resolveBeforeDispatch);
        // Records the generation at admission. clear() raises the counter, so a transaction from
        // before it can be told from later ones.
        transaction->diagnosticGeneration = diagnosticGeneration_;
        transaction->diagnosticBrowser = browser;
        transaction->diagnosticSubmissionID = submissionID;
        transaction->queuedAt = wallNow();
        transaction->listeners.push_back(std::move(listener));

        if (!queueLatest(transaction, superseded)) {
            return false;
        }
        // With a run in progress nothing needs starting here, because finish() calls startNext. If
        // two callers both see no active run, startNext checks again under the lock and only one
        // gets the slot.
        hadActive = active_ != nullptr;
    }
    answerAll(superseded, "superseded");
    if (!hadActive) {
        startNext();
    }
    return true;
}

// Needs lock_ held. A transaction without a capture ID never matches, since an empty optional does
// not equal any string. Returns null when the capture is neither active nor queued.
std::shared_ptr<BrowserDecisionPipeline::Transaction>
BrowserDecisionPipeline::transactionOfCapture(const std::string& captureID) const {
    lock_.expectHeld();
    if (active_ && active_->captureID == captureID) {
        return active_;
    }
    for (const auto& q : queued_) {
        if (q->captureID == captureID) {
            return q;
        }
    }
    return nullptr;
}

// Admits the transaction as the one waiting page, or returns false with the queue unchanged.
// Listeners of displaced pages are handed back through superseded, because the caller must release
// lock_ before answering them.
bool BrowserDecisionPipeline::queueLatest(const std::shared_ptr<Transaction>& transaction,
                                                std::vector<Listener>& superseded) {
    lock_.expectHeld();
    // A limit below 1 refuses the page even when no run is active.
    if (options_.maximumQueued < 1) {
        appendDiagnosticEvent("completed", *transaction, "rejected", "overloaded", wallNow());
        return false;
    }
    // An ordinary page may not displace a waiting explanation. An explanation displaces whatever
    // waits, including another explanation.
    if (!isExplanation(*transaction)) {
        for (const auto& q : queued_) {
            if (isExplanation(*q)) {
                return false;
            }
        }
    }
    for (const auto& q : queued_) {
        appendDiagnosticEvent("completed", *q, "queued", "superseded", wallNow());
        for (auto& l : q->listeners) {
            superseded.push_back(std::move(l));
        }
        q->listeners.clear();
    }
    // One entry remains after this whatever the limit: maximumQueued of 5 behaves like 1.
    queued_.clear();
    queued_.push_back(transaction);
    appendDiagnosticEvent("queued_latest", *transaction, "queued_latest", "admitted", wallNow());
    return true;
}

// Claims the slot, arms the watchdog and sends the page to its session. It may be called at any
// time without lock_ held; it does nothing if a run is active, the queue is empty or the pipeline
// is retiring.
void BrowserDecisionPipeline::startNext() {
    std::shared_ptr<Transaction> transaction;
    std::vector<Listener> listeners;
    // Its value is irrelevant. The pointer's identity tells the timer whether it still belongs to
    // the armed watchdog.
    auto token = std::make_shared<int>(0);
    {
        platform::locks::LockGuard guard(lock_);
        if (retiring_ || active_ || queued_.empty()) {
            return;
        }
        transaction = queued_.back();
        queued_.pop_back();
        active_ = transaction;
        transaction->startedAt = wallNow();
        appendDiagnosticEvent("model_started", *transaction, "model_started", "model_started", wallNow());
        transaction->watchdog = token;
        // A copy, so isCurrent can run without the lock while the transaction keeps its listeners
        // for a cancel that arrives meanwhile.
        listeners = transaction->listeners;
    }

    // The first listener still current lends its browser and submission ID to the model call. The
    // others stay attached and are answered with the same result.
    std::optional<Listener> dispatch;
    for (const auto& l : listeners) {
        if (l.isCurrent()) {
            dispatch = l;
            break;
        }
    }
    std::vector<Listener> taken;
    {
        platform::locks::LockGuard guard(lock_);
        if (!dispatch) {
            taken = std::move(transaction->listeners);
            transaction->listeners.clear();
        }
    }

    // Pages with an assessment context get twice the time: a setting of 30 becomes 60.
    const double delay = options_.modelWatchdog * (transaction->assessmentContext ? 2.0 : 1.0);
    // Weak references, so a pending timer keeps neither the pipeline nor the transaction alive.
    std::weak_ptr<BrowserDecisionPipeline> weakSelf = weak_from_this();
    std::weak_ptr<Transaction> weakTransaction = transaction;
    // On the watchdog queue: the model work it guards may hold every worker of the global queue.
    options_.dispatcher->watchdogQueue()->asyncAfter(platform::dispatch::delayOf(delay), [weakSelf, weakTransaction, token] {
        auto self = weakSelf.lock();
        auto t = weakTransaction.lock();
        if (self && t) {
            self->watchdogExpired(t, token);
        }
    });

    // Nobody is waiting any more, so the page never reaches the session. The run is closed here
    // instead, and finish() moves on to the next page.
    if (!dispatch) {
        answerAll(taken, "session_inactive");
        recordDiagnosticCompletion(transaction, "session_inactive");
        options_.engine->finishArbiterCancellation(transaction->cancellationID);
        finish(transaction);
        return;
    }
    // Asked a second time because a result may have turned up while the page waited. The watchdog
    // is already armed; finish() clears its token, so the timer later does nothing.
    if (transaction->resolveBeforeDispatch && transaction->resolveBeforeDispatch()) {
        {
            platform::locks::LockGuard guard(lock_);
            taken = std::move(transaction->listeners);
            transaction->listeners.clear();
        }
        answerAll(taken, "cached");
        recordDiagnosticCompletion(transaction, "cached");
        finish(transaction);
        return;
    }
    // The callback owns the transaction but holds the pipeline weakly: the transaction lasts until
    // the model reports, yet a slow model does not keep the pipeline alive.
    transaction->session->classifyPage(
        std::string(rawValue(dispatch->browser)), dispatch->submissionID, transaction->url, transaction->title,
        transaction->image, transaction->cancellationID, transaction->encoderIdentity, transaction->assessmentContext,
        [weakSelf, transaction](std::optional<BrowserPageDecision> decision) {
            if (auto self = weakSelf.lock()) {
                self->modelCompleted(transaction, std::move(decision));
            }
        });
}

// Runs when the session reports, also after a cancel or a timeout. In those cases the listeners
// have already been taken and answered, so the loop finds none and what remains is to record the
// outcome and free the slot.
void BrowserDecisionPipeline::modelCompleted(const std::shared_ptr<Transaction>& transaction,
                                             std::optional<BrowserPageDecision> decision) {
    std::vector<Listener> listeners;
    std::optional<std::string> cancelReason;
    {
        platform::locks::LockGuard guard(lock_);
        // Disarms the watchdog: a timer that fires from now on finds no token and returns.
        transaction->watchdog.reset();
        listeners = std::move(transaction->listeners);
        transaction->listeners.clear();
        cancelReason = transaction->cancelReason;
        if (decision) {
            transaction->modelDiagnostics = modelDiagnosticsOf(*decision);
        }
    }
    bool delivered = false;
    // Each listener is judged on its own, so one may get the decision while another, no longer
    // current, gets "session_inactive".
    for (const auto& listener : listeners) {
        if (!listener.isCurrent()) {
            answer(listener, "session_inactive");
        } else if (!decision) {
            answer(listener, cancelReason.value_or("classification_failed"));
        } else {
            delivered = true;
            BrowserClassification classification;
            // Drawn inside the loop, so listeners sharing one model run receive different decision
            // IDs.
            classification.decisionID = platform::crypto::randomUUID();
            classification.page = decision->page;
            classification.classification = decision->classification;
            classification.contentFormat = decision->contentFormat;
            classification.isFeed = decision->isFeed;
            if (decision->permission) {
                classification.permission =
                    BrowserPermissionResult{decision->permission->access, decision->permission->userFacingReason};
            }
            // Only the exact word "DISTRACTING" leads to a redirect; any other classification
            // leaves the page alone.
            listener.completion(std::move(classification),
                                BrowserAction{decision->classification == "DISTRACTING" ? "redirect" : "none"},
                                std::nullopt);
        }
    }
    // A cancel reason outranks a decision that still arrived. A decision that no current listener
    // received is recorded as "session_inactive".
    const std::string reason = cancelReason ? *cancelReason
                               : !decision  ? "classification_failed"
                               : delivered  ? "classified"
                                            : "session_inactive";
    recordDiagnosticCompletion(transaction, reason);
    finish(transaction);
}

void BrowserDecisionPipeline::finish(const std::shared_ptr<Transaction>& transaction) {
    {
        platform::locks::LockGuard guard(lock_);
        transaction->watchdog.reset();
        // The comparison keeps a late finish of an old transaction from freeing a slot that
        // already belongs to a newer one.
        if (active_ == transaction) {
            active_.reset();
        }
    }
    startNext();
}

// Gives up on a run that took too long. The listeners are answered at once, but active_ stays set
// until the session reports through modelCompleted, so no second run starts beside the stuck one.
void BrowserDecisionPipeline::watchdogExpired(const std::shared_ptr<Transaction>& transaction,
                                              const std::shared_ptr<int>& token) {
    std::vector<Listener> taken;
    bool retire = false;
    {
        platform::locks::LockGuard guard(lock_);
        // Rejects a timer whose run has ended or been disarmed, or whose token is not the armed
        // one.
        if (active_ != transaction || !transaction->watchdog || transaction->watchdog != token) {
            return;
        }
        transaction->watchdog.reset();
        transaction->cancelRequested = true;
        transaction->cancelReason = "watchdog_timeout";
        appendDiagnosticEvent("watchdog_cancelled", *transaction, "cancelling", "watchdog_timeout", wallNow());
        taken = std::move(transaction->listeners);
        transaction->listeners.clear();
        // With a hook set, the whole pipeline stops: waiting pages are answered as timed out too
        // and reservations are dropped.
        if (options_.retirement) {
            retire = true;
            retiring_ = true;
            for (const auto& q : queued_) {
                appendDiagnosticEvent("completed", *q, "queued", "watchdog_timeout", wallNow());
                for (auto& l : q->listeners) {
                    taken.push_back(std::move(l));
                }
                q->listeners.clear();
            }
            queued_.clear();
            captureReservations_.clear();
        }
    }
    // Scheduled before the listeners are answered, so a slow completion cannot hold it up. The
    // hook is copied into the task and does not need the pipeline to exist by then.
    if (retire) {
        options_.dispatcher->watchdogQueue()->asyncAfter(platform::dispatch::delayOf(options_.retirementDelay),
                                                         [hook = options_.retirement] { hook(); });
    }
    answerAll(taken, "watchdog_timeout");
    options_.engine->cancelArbiter(transaction->cancellationID);
}

// Withdraws one connection's listeners from the queued and active transactions. A queued
// transaction left without listeners is dropped, while an active one has to be cancelled through
// the engine.
void BrowserDecisionPipeline::cancel(const std::string& connectionID) {
    std::vector<Listener> removed;
    std::optional<std::string> cancellationID;
    {
        platform::locks::LockGuard guard(lock_);
        const double now = wallNow();
        std::deque<std::shared_ptr<Transaction>> kept;
        for (const auto& q : queued_) {
            const bool matched = moveListenersIf(q->listeners, removed,
                                                 [&](const Listener& l) { return l.connectionID == connectionID; }) > 0;
            if (matched) {
                appendDiagnosticEvent(q->listeners.empty() ? "completed" : "listener_cancelled", *q, "queued",
                                            "native_disconnected", now);
            }
            if (!q->listeners.empty()) {
                kept.push_back(q);
            }
        }
        queued_ = std::move(kept);
        if (const auto& t = active_) {
            const bool matched = moveListenersIf(t->listeners, removed,
                                                 [&](const Listener& l) { return l.connectionID == connectionID; }) > 0;
            if (matched) {
                if (t->listeners.empty()) {
                    appendDiagnosticEvent("hard_cancel_requested", *t, "cancelling", "native_disconnected", now);
                } else {
                    appendDiagnosticEvent("listener_cancelled", *t, "model_started", "native_disconnected", now);
                }
            }
            // The first cancel reason stands. After a watchdog timeout, a disconnect neither
            // replaces the reason nor asks the engine again.
            if (t->listeners.empty() && !t->cancelRequested) {
                t->cancelRequested = true;
                t->cancelReason = "native_disconnected";
                cancellationID = t->cancellationID;
            }
        }
    }
    answerAll(removed, "native_disconnected");
    // The ID was copied under the lock, so the engine is called without holding it.
    if (cancellationID) {
        options_.engine->cancelArbiter(*cancellationID);
    }
}

// Like cancel, but matched by submission and with the caller's reason, which reaches the listeners
// and the recorded outcome. Returns false when no listener was still waiting under that ID, for
// instance because it was already answered.
bool BrowserDecisionPipeline::cancelSubmission(const std::string& submissionID, const std::string& reason) {
    std::vector<Listener> removed;
    std::optional<std::string> cancellationID;
    {
        platform::locks::LockGuard guard(lock_);
        const double now = wallNow();
        std::deque<std::shared_ptr<Transaction>> kept;
        for (const auto& q : queued_) {
            const bool matched = moveListenersIf(q->listeners, removed,
                                                 [&](const Listener& l) { return l.submissionID == submissionID; }) > 0;
            if (matched) {
                appendDiagnosticEvent(q->listeners.empty() ? "completed" : "listener_cancelled", *q,
                                            "queued_latest", reason, now);
            }
            if (!q->listeners.empty()) {
                kept.push_back(q);
            }
        }
        queued_ = std::move(kept);
        if (const auto& t = active_) {
            const bool matched = moveListenersIf(t->listeners, removed,
                                                 [&](const Listener& l) { return l.submissionID == submissionID; }) > 0;
            if (matched) {
                // The model is stopped only when this removal took the last listener and no cancel
                // was requested before.
                if (!t->listeners.empty() || t->cancelRequested) {
                    appendDiagnosticEvent("listener_cancelled", *t, "model_started", reason, now);
                } else {
                    t->cancelRequested = true;
                    t->cancelReason = reason;
                    appendDiagnosticEvent("hard_cancel_requested", *t, "cancelling", reason, now);
                    cancellationID = t->cancellationID;
                }
            }
        }
    }
    answerAll(removed, reason);
    if (cancellationID) {
        options_.engine->cancelArbiter(*cancellationID);
    }
    return !removed.empty();
}

// Empties the queue only. The active run keeps its listeners and goes on, and reservations stay
// valid.
void BrowserDecisionPipeline::supersedeAll() {
    std::vector<Listener> taken;
    {
        platform::locks::LockGuard guard(lock_);
        for (const auto& q : queued_) {
            for (auto& l : q->listeners) {
                taken.push_back(std::move(l));
            }
            q->listeners.clear();
        }
        queued_.clear();
    }
    answerAll(taken, "superseded");
}

// Resets the pipeline for a session that has ended: waiting and active listeners are answered, and
// the recorded history is wiped.
void BrowserDecisionPipeline::clear() {
    std::vector<Listener> taken;
    std::optional<std::string> cancellationID;
    {
        platform::locks::LockGuard guard(lock_);
        // A page whose capture was reserved before this point is answered "superseded" when it
        // arrives later.
        captureReservations_.clear();
        for (const auto& q : queued_) {
            for (auto& l : q->listeners) {
                taken.push_back(std::move(l));
            }
            q->listeners.clear();
        }
        queued_.clear();
        // A run already marked for cancelling has given up its listeners, so it is skipped. The
        // cancelled run still occupies the slot until its session reports, and a page submitted
        // after clear() waits for that.
        if (active_ && !active_->cancelRequested) {
            for (auto& l : active_->listeners) {
                taken.push_back(std::move(l));
            }
            active_->listeners.clear();
            active_->cancelRequested = true;
            active_->cancelReason = "session_inactive";
            cancellationID = active_->cancellationID;
        }
        recent_.clear();
        diagnosticEvents_.clear();
        ++diagnosticGeneration_;
    }
    answerAll(taken, "session_inactive");
    if (cancellationID) {
        options_.engine->cancelArbiter(*cancellationID);
    }
}

} // namespace quenlith::browser
