/*
 * Puts the neighbours' engine interface in front of one shared LlamaEngine. State, CPU and GPU
 * shares, warm-up, unloading and cancellation calls are passed straight on, with no copy of the
 * state and no lock kept here. Justification and screenshot classification take another path: they
 * hand the engine to the free functions of the same name, which do the work on it.
 */
#include "model/assessment/composed_llama_engine.hpp"

#include <utility>

#include "model/assessment/page_assessment.hpp"

namespace quenlith::model {

// The calls dereference `engine_` without a test, so it must not be null. Sharing ownership keeps
// the engine alive as long as this object.
ComposedLlamaEngine::ComposedLlamaEngine(std::shared_ptr<model::LlamaEngine> engine) : engine_(std::move(engine)) {}

neighbours::RuntimeHealth ComposedLlamaEngine::runtimeHealthSnapshot() { return engine_->runtimeHealthSnapshot(); }

platform::json::Value ComposedLlamaEngine::currentConfig() { return engine_->currentConfig(); }

void ComposedLlamaEngine::setCpuPercent(int percent) { engine_->setCpuPercent(percent); }

void ComposedLlamaEngine::setGpuPercent(int percent) { engine_->setGpuPercent(percent); }

platform::json::Value ComposedLlamaEngine::warmupSnapshot() { return engine_->warmupSnapshot(); }

platform::json::Value ComposedLlamaEngine::justifyAppWithLLM(std::string_view appName, std::string_view explanation,
                                                    std::string_view studyGoal) {
    // The `model::` is needed: inside the member, the plain name finds the member itself, which
    // takes no engine.
    return model::justifyAppWithLLM(appName, explanation, studyGoal, *engine_);
}

void ComposedLlamaEngine::scheduleUnloadAll() { engine_->scheduleUnloadAll(); }

void ComposedLlamaEngine::cancelScheduledUnload() { engine_->cancelScheduledUnload(); }

bool ComposedLlamaEngine::beginWarmup(bool force) { return engine_->beginWarmup(force); }

void ComposedLlamaEngine::markWarmupComplete(bool succeeded, std::optional<std::string> failure) {
    engine_->markWarmupComplete(succeeded, std::move(failure));
}

bool ComposedLlamaEngine::isVisionReady() { return engine_->isVisionReady(); }

platform::json::Value ComposedLlamaEngine::activitySnapshot() { return engine_->activitySnapshot(); }

bool ComposedLlamaEngine::arbiterCancellationRequested(const std::string& id) { return engine_->arbiterCancellationRequested(id); }

void ComposedLlamaEngine::finishArbiterCancellation(const std::string& id) { engine_->finishArbiterCancellation(id); }

neighbours::ScreenshotClassification ComposedLlamaEngine::classifyScreenshot(
    std::optional<std::string_view> imageData, std::string_view studyGoal,
    const std::optional<neighbours::BrowserAssessmentContext>& context, std::optional<std::string_view> encoderIdentity,
    std::optional<std::string> cancellationID) {
    auto assessed = model::classifyScreenshot(imageData, studyGoal, context, encoderIdentity, std::move(cancellationID),
                                              *engine_);
    // Just the dictionary and the permission cross to the neighbours; both are moved out of the
    // local result.
    return {std::move(assessed.dictionary), std::move(assessed.permission)};
}

} // namespace quenlith::model
