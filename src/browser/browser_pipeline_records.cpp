// Capture reservations, diagnostic events and applied decisions of the decision pipeline.
#include <algorithm>

#include "browser/browser_decision_pipeline.hpp"
#include "browser/browser_pipeline_transaction.hpp"

namespace quenlith::browser {

namespace {

constexpr const char* kModelDiagnosticKeys[] = {"vision_prefill_ms", "decode_ms", "vision_prefill_count",
                                                "encoder_cache_hit", "prefix_warm", "llm_ms",
                                                "total_ms"};

} // namespace

// Copies only listed keys whose values are numbers or booleans, so free text from the model's
// diagnostics never reaches the debug records. The decision's own fields are added under "model_"
// names.
JSONValue modelDiagnosticsOf(const BrowserPageDecision& decision) {
    JSONValue out = JSONValue::object();
    if (decision.diagnostics.is_object()) {
        for (const char* key : kModelDiagnosticKeys) {
            const auto it = decision.diagnostics.find(key);
            if (it != decision.diagnostics.end() && (it->is_number() || it->is_boolean())) {
                out[key] = *it;
            }
        }
    }
    out["model_page"] = decision.page;
    out["model_format"] = decision.contentFormat;
    out["model_feed"] = decision.isFeed;
    if (decision.permission) {
        out["model_access"] = decision.permission->access;
    }
    return out;
}

// Claims room for a capture before it is made, so that the result will find a place in the
// pipeline. At most two places exist, counting the running transaction, the queue and the
// reservations. An explicit capture pushes waiting page checks aside; an ordinary one yields to
// any waiting explanation.
bool BrowserDecisionPipeline::reserveCapture(const std::string& assessmentID, const std::string& key,
                                             bool explicitCapture) {
    std::vector<Listener> superseded;
    bool result = false;
    {
        platform::locks::LockGuard guard(lock_);
        if (retiring_) {
            return false;
        }
        // Asking again for a capture already in the pipeline succeeds without taking a second
        // place.
        if (captureInPipeline(assessmentID)) {
            return true;
        }
        if (const auto it = captureReservations_.find(assessmentID); it != captureReservations_.end()) {
            // A repeated request succeeds only if it describes the same reservation; the same id
            // with another key or kind is refused.
            return it->second.key == key && it->second.explicitCapture == explicitCapture;
        }
        if (options_.maximumQueued < 1) {
            return false;
        }
        bool refused = false;
        if (explicitCapture) {
            // Ordinary reservations are dropped along with the queued page checks below; their
            // owners find out through hasCaptureReservation. The active transaction is left
            // running.
            std::erase_if(captureReservations_, [](const auto& entry) { return !entry.second.explicitCapture; });
            const double now = wallNow();
            std::deque<std::shared_ptr<Transaction>> kept;
            for (const auto& q : queued_) {
                if (isExplanation(*q)) {
                    kept.push_back(q);
                    continue;
                }
                // Recorded before the listeners are moved out, because the event's listener_count
                // is read from this transaction.
                appendDiagnosticEvent("completed", *q, "queued", "superseded", now);
                for (auto& l : q->listeners) {
                    superseded.push_back(std::move(l));
                }
                q->listeners.clear();
            }
            queued_ = std::move(kept);
        } else {
            refused = std::any_of(captureReservations_.begin(), captureReservations_.end(),
                                  [](const auto& entry) { return entry.second.explicitCapture; }) ||
                      std::any_of(queued_.begin(), queued_.end(), [](const auto& q) { return isExplanation(*q); });
        }
        if (!refused) {
            // With one transaction running and one explanation queued the count is 2 and the
            // request fails. With one running and one page check queued, an explicit request has
            // just removed the latter, so the count is 1 and it succeeds.
            const std::size_t slots = (active_ ? 1 : 0) + queued_.size() + captureReservations_.size();
            if (slots < 2) {
                captureReservations_[assessmentID] = Reservation{key, explicitCapture};
                result = true;
            }
        }
    }
    // The listeners were moved out so that they are answered here, after lock_ has been released,
    // and their code does not run inside the pipeline's critical section.
    answerAll(superseded, "superseded");
    return result;
}

bool BrowserDecisionPipeline::hasCaptureReservation(const std::string& assessmentID) {
    platform::locks::LockGuard guard(lock_);
    return captureReservations_.contains(assessmentID) || captureInPipeline(assessmentID);
}

void BrowserDecisionPipeline::releaseCapture(const std::optional<std::string>& assessmentID) {
    if (!assessmentID) {
        return;
    }
    platform::locks::LockGuard guard(lock_);
    captureReservations_.erase(*assessmentID);
}

// key takes precedence over profilePrefix, and with neither given every reservation is released.
void BrowserDecisionPipeline::releaseCaptures(const std::optional<std::string>& key,
                                              const std::optional<std::string>& profilePrefix) {
    platform::locks::LockGuard guard(lock_);
    std::erase_if(captureReservations_, [&](const auto& entry) {
        if (key) {
            return entry.second.key == *key;
        }
        if (profilePrefix) {
            return entry.second.key.starts_with(*profilePrefix);
        }
        return true;
    });
}

JSONValue BrowserDecisionPipeline::diagnosticPage(const Transaction& t, const std::string& phase,
                                                        double now) const {
    lock_.expectHeld();
    // Elapsed time runs from the start of the model work, or from queueing while it has not
    // started. A clock that moved backwards gives 0 instead of a negative time.
    const double since = t.startedAt.value_or(t.queuedAt);
    JSONValue page = {
        {"browser", std::string(rawValue(t.diagnosticBrowser))},
        {"url", t.url},
        {"title", t.title},
        {"submission_id", t.diagnosticSubmissionID},
        {"document_fingerprint", t.documentFingerprint},
        {"phase", phase},
        {"queued_at", t.queuedAt},
        {"elapsed_ms", std::max((now - since) * 1000.0, 0.0)},
        {"listener_count", static_cast<std::int64_t>(t.listeners.size())},
        {"assessment_mode", t.assessmentContext ? t.assessmentContext->mode : std::string("initial")},
    };
    if (t.captureID) {
        page["assessment_id"] = *t.captureID;
    }
    if (t.startedAt) {
        page["started_at"] = *t.startedAt;
    }
    if (t.cancelReason) {
        page["reason"] = *t.cancelReason;
    }
    // Copied last, so a model diagnostic with the same name as a field above would replace it.
    for (const auto& [k, v] : t.modelDiagnostics.items()) {
        page[k] = v;
    }
    return page;
}

void BrowserDecisionPipeline::appendEvent(JSONValue event) {
    lock_.expectHeld();
    diagnosticEvents_.push_back(std::move(event));
    // The oldest events go first, which bounds the log at maximumEvents.
    while (diagnosticEvents_.size() > maximumEvents) {
        diagnosticEvents_.pop_front();
    }
}

void BrowserDecisionPipeline::appendDiagnosticEvent(const std::string& event, const Transaction& transaction,
                                                          const std::string& phase, const std::string& reason,
                                                          double at) {
    lock_.expectHeld();
    // A transaction begun under an earlier diagnostic generation leaves no event, so work still
    // running when the generation changes cannot write into the new log.
    if (transaction.diagnosticGeneration != diagnosticGeneration_) {
        return;
    }
    auto page = diagnosticPage(transaction, phase, at);
    page["timestamp"] = at;
    page["event"] = event;
    // Overwrites the cancel reason diagnosticPage may have set: an event reports its own outcome.
    page["reason"] = reason;
    page["result"] = reason;
    appendEvent(std::move(page));
}

void BrowserDecisionPipeline::recordDiagnosticCompletion(const std::shared_ptr<Transaction>& transaction,
                                                         const std::string& reason) {
    platform::locks::LockGuard guard(lock_);
    // Only the reason "classified" gets an event name of its own; other outcomes share "completed"
    // and are told apart by reason.
    appendDiagnosticEvent(reason == "classified" ? "classified" : "completed", *transaction, "completed", reason,
                                wallNow());
}

void BrowserDecisionPipeline::recordApplied(const BrowserClassification& classification, BrowserIdentity browser,
                                            const std::string& url, const Predicate& isCurrent) {
    // The generation is noted first and compared again at the end, because lock_ is released while
    // isCurrent runs and the diagnostics may be reset in between.
    std::uint64_t generation = 0;
    {
        platform::locks::LockGuard guard(lock_);
        generation = diagnosticGeneration_;
    }
    // Called without the lock since it is the caller's code and may take locks of its own. An
    // empty predicate counts as current.
    if (isCurrent && !isCurrent()) {
        return;
    }
    platform::locks::LockGuard guard(lock_);
    if (generation != diagnosticGeneration_) {
        return;
    }
    recent_.push_back(JSONValue{{"id", classification.decisionID},
                                {"ts", wallNow()},
                                {"browser", std::string(rawValue(browser))},
                                {"url", url},
                                {"surface", classification.surface()},
                                {"page", classification.page},
                                {"classification", classification.classification}});
    while (recent_.size() > maximumDecisions) {
        recent_.pop_front();
    }
}

// Returns applied decisions newest first, the reverse of the order in which recent_ stores them.
JSONValue BrowserDecisionPipeline::snapshot() {
    platform::locks::LockGuard guard(lock_);
    JSONValue out = JSONValue::array();
    for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
        out.push_back(*it);
    }
    return out;
}

void BrowserDecisionPipeline::recordActionResult(const std::string& submissionID, bool accepted,
                                                 const std::optional<std::string>& reason) {
    platform::locks::LockGuard guard(lock_);
    // Without an explicit reason the outcome itself serves as the word, so reason and result are
    // always filled.
    const std::string word = reason.value_or(accepted ? "accepted" : "rejected");
    JSONValue record = {{"timestamp", wallNow()},
                        {"event", accepted ? "action_applied" : "action_rejected"},
                        {"phase", "completed"},
                        {"submission_id", submissionID},
                        {"reason", word},
                        {"result", word}};
    // The caller knows only the submission id, so the page details are taken from the newest event
    // that carries it. If that event has already left the bounded log, the record is still
    // written, just without them.
    for (auto it = diagnosticEvents_.rbegin(); it != diagnosticEvents_.rend(); ++it) {
        const auto id = it->find("submission_id");
        if (id == it->end() || !id->is_string() || id->get<std::string>() != submissionID) {
            continue;
        }
        for (const char* key : {"browser", "url", "title", "document_fingerprint"}) {
            if (const auto v = it->find(key); v != it->end()) {
                record[key] = *v;
            }
        }
        break;
    }
    appendEvent(std::move(record));
}

JSONValue BrowserDecisionPipeline::debugSnapshot() {
    platform::locks::LockGuard guard(lock_);
    const double now = wallNow();
    JSONValue activePage = nullptr;
    // A transaction from an earlier generation is left out even though it still runs; is_active
    // below is derived from this page and so turns false as well.
    if (active_ && active_->diagnosticGeneration == diagnosticGeneration_) {
        activePage = diagnosticPage(*active_, active_->cancelRequested ? "cancelling" : "model_started", now);
    }
    JSONValue queuedPage = nullptr;
    // Searches from the back to report the latest queued transaction of the current generation, or
    // null if there is none.
    for (auto it = queued_.rbegin(); it != queued_.rend(); ++it) {
        if ((*it)->diagnosticGeneration == diagnosticGeneration_) {
            queuedPage = diagnosticPage(**it, "queued_latest", now);
            break;
        }
    }
    JSONValue recent = JSONValue::array();
    for (const auto& e : diagnosticEvents_) {
        recent.push_back(e);
    }
    return JSONValue{{"is_active", !activePage.is_null()},
                     {"active", activePage},
                     {"queued", queuedPage},
                     {"recent", recent}};
}

} // namespace quenlith::browser
