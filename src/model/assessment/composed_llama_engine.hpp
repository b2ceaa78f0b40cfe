#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/wrapper/llama_engine.hpp"
#include "neighbours/llama_engine_interface.hpp"

namespace quenlith::model {

// The local model as the rest of the process uses it (the daemon client, the session manager, the
// backend and the warm-up): the wrapper's state, shares and warm-up, with the page assessment and the
// justification run on the wrapper's model. Every member is wired here at compile time, so a program
// that hands this to its neighbours cannot leave a model feature answering "unavailable".
class ComposedLlamaEngine final : public neighbours::LlamaEngineInterface {
public:
    explicit ComposedLlamaEngine(std::shared_ptr<model::LlamaEngine> engine);

    // The wrapper underneath, for the calls only the model engine's own parts make.
    const std::shared_ptr<model::LlamaEngine>& engine() const { return engine_; }

    neighbours::RuntimeHealth runtimeHealthSnapshot() override;
    platform::json::Value currentConfig() override;
    void setCpuPercent(int percent) override;
    void setGpuPercent(int percent) override;
    platform::json::Value warmupSnapshot() override;
    platform::json::Value justifyAppWithLLM(std::string_view appName, std::string_view explanation,
                                            std::string_view studyGoal) override;
    void scheduleUnloadAll() override;
    void cancelScheduledUnload() override;
    bool beginWarmup(bool force) override;
    void markWarmupComplete(bool succeeded, std::optional<std::string> failure) override;
    bool isVisionReady() override;
    platform::json::Value activitySnapshot() override;
    bool arbiterCancellationRequested(const std::string& id) override;
    void finishArbiterCancellation(const std::string& id) override;
    neighbours::ScreenshotClassification classifyScreenshot(std::optional<std::string_view> imageData,
                                                         std::string_view studyGoal,
                                                         const std::optional<neighbours::BrowserAssessmentContext>& context,
                                                         std::optional<std::string_view> encoderIdentity,
                                                         std::optional<std::string> cancellationID) override;

private:
    std::shared_ptr<model::LlamaEngine> engine_;
};

} // namespace quenlith::model
