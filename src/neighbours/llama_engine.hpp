#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "neighbours/browser_assessment.hpp"

namespace quenlith::neighbours {

// The local model's warm-up state as the daemon client reads it.
struct RuntimeHealth {
    bool ready = false;
    bool failed = false;
    friend bool operator==(const RuntimeHealth&, const RuntimeHealth&) = default;
};

// One page verdict of the model: the answer dictionary ("status" "success" with "result", "surface",
// "page", "content_format", "is_feed" and "benchmarks"; or another status with "error") and the access
// verdict its "permission" entry stands for.
struct ScreenshotClassification {
    platform::json::Value dictionary = platform::json::Value::object();
    std::optional<BrowserPermissionAssessment> permission;
    friend bool operator==(const ScreenshotClassification&, const ScreenshotClassification&) = default;
};

// The process's model wrapper, as the daemon client and the session manager see it. The model engine
// implements it; the members with a body answer as an engine without a model until it overrides them.
class LlamaEngine {
public:
    virtual ~LlamaEngine() = default;

    // Whether the model completed its warm-up (ready) or failed it, from the engine's own state.
    virtual RuntimeHealth runtimeHealthSnapshot() = 0;

    // {"cpu_percent", "gpu_percent", ...}: the model's resource shares and settings.
    virtual platform::json::Value currentConfig() { return platform::json::Value::object(); }
    // Set the model's processor and graphics shares; the engine clamps the values.
    virtual void setCpuPercent(int /*percent*/) {}
    virtual void setGpuPercent(int /*percent*/) {}
    // The warm-up state: {"ready": Boolean, "stage": String, "error": String (only on failure), ...}.
    virtual platform::json::Value warmupSnapshot() { return platform::json::Value{{"ready", false}, {"stage", "idle"}}; }
    // Lets the model judge a written reason for opening an application during the session, synchronously:
    // {"approved": Boolean, "response": String}.
    virtual platform::json::Value justifyAppWithLLM(std::string_view /*appName*/, std::string_view /*explanation*/,
                                                    std::string_view /*studyGoal*/) {
        return platform::json::Value{{"approved", false}, {"response", "The local model is unavailable."}};
    }

    // Schedules unloading the model after a session; skipped when the model was used again meanwhile.
    virtual void scheduleUnloadAll() {}
    // Skips an unload scheduled earlier.
    virtual void cancelScheduledUnload() {}
    // Enters the warm-up stage "warming"; false when a warm-up is already active, the loaded model has
    // finished its warm-up (unless `force`), or the engine shuts down. An engine without a model has
    // nothing to warm.
    virtual bool beginWarmup(bool /*force*/) { return false; }
    // Ends the warm-up: "ready" when it succeeded and the model sees images, else "error" with `failure`.
    virtual void markWarmupComplete(bool /*succeeded*/, std::optional<std::string> /*failure*/) {}
    // Whether the loaded model reads images.
    virtual bool isVisionReady() { return false; }
    // The model's current and last operation ("active", "op", "op_model", ...).
    virtual platform::json::Value activitySnapshot() { return platform::json::Value::object(); }
    virtual bool arbiterCancellationRequested(const std::string& /*id*/) { return false; }
    // Forgets the cancellation identifier.
    virtual void finishArbiterCancellation(const std::string& /*id*/) {}
    // Judges one page screenshot against the goal, synchronously on the calling thread.
    virtual ScreenshotClassification classifyScreenshot(std::optional<std::string_view> /*imageData*/,
                                                        std::string_view /*studyGoal*/,
                                                        const std::optional<BrowserAssessmentContext>& /*context*/,
                                                        std::optional<std::string_view> /*encoderIdentity*/,
                                                        std::optional<std::string> /*cancellationID*/) {
        return {platform::json::Value{{"status", "error"}, {"error", "The local model is unavailable."}}, std::nullopt};
    }
};

} // namespace quenlith::neighbours
