#pragma once

// The pipeline's transaction record, shared by its work and diagnostics sources only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser_decision_pipeline.hpp"

namespace quenlith::browser {

// One admitted page capture. The fields set at creation never change; the others are guarded by the
// pipeline's lock.
struct BrowserDecisionPipeline::Transaction {
    std::string cancellationID;
    std::string documentFingerprint;
    std::string url;
    std::string title;
    std::optional<std::string> image;
    std::optional<std::string> captureID;
    std::shared_ptr<BrowserClassificationSession> session;
    std::optional<neighbours::BrowserAssessmentContext> assessmentContext;
    std::optional<std::string> encoderIdentity;
    Predicate resolveBeforeDispatch;
    std::uint64_t diagnosticGeneration = 0;
    BrowserIdentity diagnosticBrowser = BrowserIdentity::chrome;
    std::string diagnosticSubmissionID;
    double queuedAt = 0;

    std::vector<Listener> listeners;
    std::optional<double> startedAt;
    bool cancelRequested = false;
    std::optional<std::string> cancelReason;
    // The armed watchdog's token; the watchdog acts only while it is still this one.
    std::shared_ptr<int> watchdog;
    JSONValue modelDiagnostics = JSONValue::object();
};

// The diagnostic fields taken from a model decision.
JSONValue modelDiagnosticsOf(const BrowserPageDecision& decision);

} // namespace quenlith::browser
