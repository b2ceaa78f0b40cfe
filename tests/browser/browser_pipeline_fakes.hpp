/*
 * Stands in for the classifier and the model engine so that a test decides when and with what each
 * page classification ends. A classification request is queued together with its completion and
 * stays there until the test releases it, oldest first. Release hands the decision to that
 * completion on the releasing thread. The engine fake only stores what it is told, and each fake
 * guards its records with its own mutex.
 */
#pragma once

// Scripted neighbours of the decision pipeline and the coordinator: a session whose page
// classifications the test releases, and an engine that records cancellations.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser_classification_session.hpp"
#include "browser/browser_model_engine.hpp"

namespace quenlith::browser::testing {

class ScriptedSession final : public BrowserClassificationSession {
public:
    struct Call {
        std::string browser;
        std::string submissionID;
        std::string url;
        std::optional<std::string> image;
        std::string cancellationID;
        std::optional<std::string> encoderIdentity;
        std::optional<neighbours::BrowserAssessmentContext> context;
        PageCompletion completion;
    };

    void classifyPage(const std::string& browser, const std::string& submissionID, const std::string& url,
                      const std::string&, std::optional<std::string> image, const std::string& cancellationID,
                      std::optional<std::string> encoderIdentity,
                      std::optional<neighbours::BrowserAssessmentContext> context, PageCompletion completion) override {
        std::lock_guard guard(mutex_);
        calls_.push_back({browser, submissionID, url, std::move(image), cancellationID, std::move(encoderIdentity),
                          std::move(context), std::move(completion)});
        // Counts requests ever made and never goes down, while the queue shrinks with each
        // release.
        ++total_;
        changed_.notify_all();
    }
    // Fixed, so changing ask_before_blocking in sessionFields does not change this answer.
    bool snapshotAskBeforeBlocking() override { return true; }
    JSONValue browserSessionSnapshot() override {
        std::lock_guard guard(mutex_);
        return sessionFields;
    }

    std::size_t total() {
        std::lock_guard guard(mutex_);
        return total_;
    }
    std::size_t pending() {
        std::lock_guard guard(mutex_);
        return calls_.size();
    }
    // Returns a copy, so the request stays queued and can still be released. The queue must not be
    // empty.
    Call front() {
        std::lock_guard guard(mutex_);
        return calls_.front();
    }
    // Completes the oldest waiting classification (none: the model gave no decision).
    void release(std::optional<BrowserPageDecision> decision) {
        // Needs a waiting request; tryRelease is the variant for a queue that may be empty.
        PageCompletion completion;
        {
            std::lock_guard guard(mutex_);
            completion = std::move(calls_.front().completion);
            calls_.pop_front();
        }
        // Runs after the lock is gone, because a completion that asks for another classification
        // would lock the same non-recursive mutex again and deadlock.
        completion(std::move(decision));
    }
    bool tryRelease(std::optional<BrowserPageDecision> decision) {
        PageCompletion completion;
        {
            std::lock_guard guard(mutex_);
            if (calls_.empty()) {
                return false;
            }
            completion = std::move(calls_.front().completion);
            calls_.pop_front();
        }
        completion(std::move(decision));
        return true;
    }

    // Tests set this directly, without the mutex, so change it before other threads can take a
    // snapshot.
    JSONValue sessionFields = JSONValue{{"session_active", true}, {"goal", "write"}, {"theme", "light"},
                                        {"unstoppable", false},   {"session_remaining_seconds", 600},
                                        {"session_duration_seconds", 1500}, {"ask_before_blocking", true}};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Call> calls_;
    std::size_t total_ = 0;
};

class RecordingEngine final : public BrowserModelEngine {
public:
    void cancelArbiter(const std::string& id) override {
        std::lock_guard guard(mutex_);
        cancelled.push_back(id);
    }
    void finishArbiterCancellation(const std::string& id) override {
        std::lock_guard guard(mutex_);
        finished.push_back(id);
    }
    void invalidateImageComputation() override {
        std::lock_guard guard(mutex_);
        ++invalidations;
    }
    void clearClassificationSessionCaches() override {
        std::lock_guard guard(mutex_);
        ++cacheClears;
    }
    // A copy, so the caller can inspect it while further cancellations arrive.
    std::vector<std::string> cancelledIDs() {
        std::lock_guard guard(mutex_);
        return cancelled;
    }
    int invalidationCount() {
        std::lock_guard guard(mutex_);
        return invalidations;
    }

    std::mutex mutex_;
    std::vector<std::string> cancelled;
    std::vector<std::string> finished;
    int invalidations = 0;
    int cacheClears = 0;
};

inline BrowserPageDecision pageDecision(const std::string& classification) {
    BrowserPageDecision d;
    d.id = "decision";
    d.surface = "CONTENT";
    d.page = classification;
    d.classification = classification;
    // decode_ms holds text where the other timings hold numbers, so a reader of these diagnostics
    // meets one timing that is not numeric.
    d.diagnostics = JSONValue{{"llm_ms", 12}, {"total_ms", 20}, {"prefix_warm", true}, {"decode_ms", "fast"}};
    return d;
}

} // namespace quenlith::browser::testing
