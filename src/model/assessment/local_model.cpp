/*
 * Serves the calls for health, configuration, shares, warm-up, unloading and cancellation by
 * asking the one engine it holds, so each answer reflects that engine's state at the time of the
 * call. The two model tasks, judging a justification and classifying a screenshot, run in free
 * functions that borrow the engine by reference for the length of the call. The bodies match those
 * of ComposedLlamaEngine, so a change in forwarding may concern both.
 */
#include "model/assessment/local_model.hpp"

#include <utility>

#include "model/assessment/page_assessment.hpp"

namespace quenlith::model {

// Needs a non-null engine, since the calls use the pointer unchecked.
LocalModel::LocalModel(std::shared_ptr<model::LlamaEngine> engine) : engine_(std::move(engine)) {}

neighbours::RuntimeHealth LocalModel::runtimeHealthSnapshot() { return engine_->runtimeHealthSnapshot(); }

platform::json::Value LocalModel::currentConfig() { return engine_->currentConfig(); }

void LocalModel::setCpuPercent(int percent) { engine_->setCpuPercent(percent); }

void LocalModel::setGpuPercent(int percent) { engine_->setGpuPercent(percent); }

platform::json::Value LocalModel::warmupSnapshot() { return engine_->warmupSnapshot(); }

platform::json::Value LocalModel::justifyAppWithLLM(std::string_view appName, std::string_view explanation,
                                                    std::string_view studyGoal) {
    // Without `model::` the name would resolve to this three-argument member and the call would
    // not compile.
    return model::justifyAppWithLLM(appName, explanation, studyGoal, *engine_);
}

void LocalModel::scheduleUnloadAll() { engine_->scheduleUnloadAll(); }

void LocalModel::cancelScheduledUnload() { engine_->cancelScheduledUnload(); }

bool LocalModel::beginWarmup(bool force) { return engine_->beginWarmup(force); }

void LocalModel::markWarmupComplete(bool succeeded, std::optional<std::string> failure) {
    engine_->markWarmupComplete(succeeded, std::move(failure));
}

bool LocalModel::isVisionReady() { return engine_->isVisionReady(); }

platform::json::Value LocalModel::activitySnapshot() { return engine_->activitySnapshot(); }

bool LocalModel::arbiterCancellationRequested(const std::string& id) { return engine_->arbiterCancellationRequested(id); }

void LocalModel::finishArbiterCancellation(const std::string& id) { engine_->finishArbiterCancellation(id); }

neighbours::ScreenshotClassification LocalModel::classifyScreenshot(
    std::optional<std::string_view> imageData, std::string_view studyGoal,
    const std::optional<neighbours::BrowserAssessmentContext>& context, std::optional<std::string_view> encoderIdentity,
    std::optional<std::string> cancellationID) {
    // `cancellationID` is moved into the call and must not be read afterwards; the image and goal
    // are passed on as views, so the caller's buffers have to last until it returns.
    auto assessed = model::classifyScreenshot(imageData, studyGoal, context, encoderIdentity, std::move(cancellationID),
                                              *engine_);
    return {std::move(assessed.dictionary), std::move(assessed.permission)};
}

} // namespace quenlith::model
