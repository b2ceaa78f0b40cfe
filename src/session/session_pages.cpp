/*
 * Judges a browser page by passing its screenshot to the engine on a background queue, describes
 * the current session to browser clients, and sends browser heartbeats to the policy service. A
 * page request copies the goal and session epoch under lock_, calls the engine without holding it,
 * then takes lock_ again and drops the answer if the session has stopped or changed. Heartbeat
 * requests share two flags, one for a sender at work and one for a request still to be served, so
 * overlapping callers are served by a single loop.
 */
#include <algorithm>

#include "platform/crypto/random.hpp"
#include "session/session_manager.hpp"

namespace quenlith::session {

using platform::json::Value;
using policy::PolicyPhase;

namespace {

// Only these benchmark entries reach a decision's diagnostics, and only when they are numbers.
constexpr const char* kDiagnosticKeys[] = {"vision_prefill_ms", "decode_ms",  "encoder_cache_hit", "vision_prefill_count",
                                           "prefix_warm",       "llm_ms",     "total_ms"};

// The result points into `object`, so it must not outlive it. Null covers both a missing key and a
// value that is not a string.
const Value* stringMember(const Value& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &*it : nullptr;
}

} // namespace

// An empty result means no decision. A refused URL or an idle session completes at once on the
// calling thread; otherwise the completion runs from the queued work.
void SessionManager::classifyPage(const std::string& /*browser*/, const std::string& /*submissionID*/,
                                  const std::string& url, const std::string& /*title*/, std::optional<std::string> image,
                                  const std::string& cancellationID, std::optional<std::string> encoderIdentity,
                                  std::optional<neighbours::BrowserAssessmentContext> assessmentContext,
                                  PageCompletion completion) {
    if (!deps_.canonicalPageURL || !deps_.canonicalPageURL(url)) {
        completion(std::nullopt);
        return;
    }
    std::int64_t epoch = 0;
    std::string goal;
    bool running = false;
    {
        platform::locks::LockGuard guard(lock_);
        running = s_.isRunning;
        // The epoch later shows whether the answer still belongs to the session whose goal was
        // judged: a request taken at epoch 4 is dropped if the epoch is 5 when the engine returns.
        epoch = s_.sessionEpoch;
        goal = s_.studyGoal;
    }
    if (!running) {
        // Outside the lock: the completion belongs to the browser protection, which takes its own locks.
        completion(std::nullopt);
        return;
    }

    // The work holds the manager weakly, so a queued page does not keep it alive. The engine
    // handle is copied so that the last step can reach it even when the manager is gone.
    std::weak_ptr<SessionManager> weak = weak_from_this();
    auto engine = deps_.engine;
    auto work = [weak, engine, epoch, goal = std::move(goal), image = std::move(image), cancellationID,
                 encoderIdentity = std::move(encoderIdentity), assessmentContext = std::move(assessmentContext),
                 completion = std::move(completion)]() {
        // As a nested call, this lets its early returns still reach the completion below, and it
        // releases lock_ and the strong reference before the completion runs.
        const auto decide = [&]() -> std::optional<PageDecision> {
            auto self = weak.lock();
            if (!self || !engine || engine->arbiterCancellationRequested(cancellationID)) {
                return std::nullopt;
            }
            const auto answer = engine->classifyScreenshot(
                image ? std::optional<std::string_view>(*image) : std::nullopt, goal, assessmentContext,
                encoderIdentity ? std::optional<std::string_view>(*encoderIdentity) : std::nullopt, cancellationID);
            const auto& dictionary = answer.dictionary;
            if (!dictionary.is_object()) {
                return std::nullopt;
            }
            const auto status = dictionary.find("status");
            const auto* result = stringMember(dictionary, "result");
            const auto* surface = stringMember(dictionary, "surface");
            const auto* page = stringMember(dictionary, "page");
            // A partial answer gives no decision, rather than one with blank fields.
            if (status == dictionary.end() || *status != "success" || !result || !surface || !page) {
                return std::nullopt;
            }
            Value diagnostics = Value::object();
            const auto benchmarks = dictionary.find("benchmarks");
            if (benchmarks != dictionary.end() && benchmarks->is_object()) {
                for (const char* key : kDiagnosticKeys) {
                    const auto value = benchmarks->find(key);
                    if (value != benchmarks->end() && value->is_number()) {
                        diagnostics[key] = *value;
                    }
                }
            }
            // Cancellation may have been requested during the engine call, so it is checked again.
            if (engine->arbiterCancellationRequested(cancellationID)) {
                return std::nullopt;
            }
            // `self` is declared before this guard and so is destroyed after it; the mutex is
            // still there when the guard releases it.
            platform::locks::LockGuard guard(self->lock_);
            if (!self->s_.isRunning || self->s_.sessionEpoch != epoch) {
                return std::nullopt;
            }
            PageDecision decision;
            decision.id = platform::crypto::randomUUID();
            decision.timestamp = self->wallSeconds();
            decision.surface = surface->get<std::string>();
            decision.page = page->get<std::string>();
            decision.classification = result->get<std::string>();
            if (const auto* format = stringMember(dictionary, "content_format")) {
                decision.contentFormat = format->get<std::string>();
            }
            const auto feed = dictionary.find("is_feed");
            // A missing or non-boolean is_feed counts as false.
            decision.isFeed = feed != dictionary.end() && feed->is_boolean() && feed->get<bool>();
            decision.permission = answer.permission;
            decision.diagnostics = std::move(diagnostics);
            return decision;
        };
        auto decision = decide();
        completion(std::move(decision));
        if (engine) {
            engine->finishArbiterCancellation(cancellationID);
        }
    };
    deps_.dispatcher->globalQueue(platform::dispatch::QualityOfService::userInitiated)->async(std::move(work));
}

// Both forms carry the same keys, so a reader can tell an idle session by its values without
// testing for absent fields.
Value SessionManager::browserSessionSnapshot() {
    platform::locks::LockGuard guard(lock_);
    const auto theme = storage::QuenlithStateStore::browserPreferencesSnapshot(deps_.stateStore->storage()).theme;
    if (!s_.isRunning) {
        return Value{{"session_active", false},        {"goal", ""},
                     {"theme", theme},                 {"unstoppable", false},
                     {"session_remaining_seconds", 0}, {"session_duration_seconds", 0},
                     {"ask_before_blocking", s_.askBeforeBlocking}};
    }
    // A 25 minute session lasts 1500 seconds; at 1510 elapsed the remainder of -10 is clamped to
    // 0. elapsedSeconds needs lock_ held, as it is here.
    const std::int64_t duration = s_.durationMinutes * 60;
    return Value{{"session_active", true},
                 {"goal", s_.studyGoal},
                 {"theme", theme},
                 {"unstoppable", s_.focusLock},
                 {"session_remaining_seconds", std::max(static_cast<double>(duration) - elapsedSeconds(), 0.0)},
                 {"session_duration_seconds", duration},
                 {"ask_before_blocking", s_.askBeforeBlocking}};
}

// A call that finds a sender at work only leaves the pending flag set, and that sender goes round
// again. Several calls during one heartbeat thus lead to one more, not one each.
void SessionManager::reportBrowserHealth() {
    {
        platform::locks::LockGuard guard(lock_);
        browserReportPending_ = true;
        if (browserReportInFlight_) {
            return;
        }
        browserReportInFlight_ = true;
    }
    while (true) {
        std::optional<std::string> sessionID;
        std::int64_t revision = 0;
        PolicyPhase phase = PolicyPhase::idle;
        {
            platform::locks::LockGuard guard(lock_);
            // Cleared in the same hold that reads the session, so a request arriving later sets it
            // again and gets a round with fresh values.
            browserReportPending_ = false;
            sessionID = s_.policySessionID;
            revision = s_.policySessionRevision;
            phase = s_.policyPhase;
        }
        if (phase == PolicyPhase::active && sessionID) {
            // A failed heartbeat is not reported; the next request sends a new one.
            (void)deps_.policy->reportBrowserHeartbeat(*sessionID, revision);
        }
        platform::locks::LockGuard guard(lock_);
        // The pending test and the release of the in-flight flag share one hold. Between separate
        // holds, a request could see a sender still at work, leave, and never be served.
        if (!browserReportPending_) {
            browserReportInFlight_ = false;
            return;
        }
    }
}

} // namespace quenlith::session
