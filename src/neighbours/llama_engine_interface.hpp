#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "neighbours/browser_assessment.hpp"

namespace quenlith::neighbours {

// The longest explanation and application name a person's request may give the model, in UTF-8 bytes
// (the browser's bound on an explanation).
inline constexpr std::size_t kMaximumExplanationBytes = 4096;
inline constexpr std::size_t kMaximumApplicationNameBytes = 4096;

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

// The process's local model, as the daemon client, the session manager and the backend see it: the
// model wrapper's state, shares and warm-up, with the page assessment and the justification run on it.
// The model engine implements it.
class LlamaEngine {
public:
    virtual ~LlamaEngine() = default;

    // Whether the model completed its warm-up (ready) or failed it, from the engine's own state.
    virtual RuntimeHealth runtimeHealthSnapshot() = 0;

    // {"cpu_percent", "gpu_percent", ...}: the model's resource shares and settings.
    virtual platform::json::Value currentConfig() = 0;
    // Set the model's processor and graphics shares; the engine clamps the values.
    virtual void setCpuPercent(int percent) = 0;
    virtual void setGpuPercent(int percent) = 0;
    // The warm-up state: {"ready": Boolean, "stage": String, "error": String (only on failure), ...}.
    virtual platform::json::Value warmupSnapshot() = 0;
    // Lets the model judge a written reason for opening an application during the session, synchronously:
    // {"approved": Boolean, "response": String}; a prompt the model's context cannot take is refused
    // before anything is decoded, with "error_code" "explanation_too_long" beside them.
    virtual platform::json::Value justifyAppWithLLM(std::string_view appName, std::string_view explanation,
                                                    std::string_view studyGoal) = 0;

    // Schedules unloading the model after a session; skipped when the model was used again meanwhile.
    virtual void scheduleUnloadAll() = 0;
    // Skips an unload scheduled earlier.
    virtual void cancelScheduledUnload() = 0;
    // Enters the warm-up stage "warming"; false when a warm-up is already active, the loaded model has
    // finished its warm-up (unless `force`), or the engine shuts down.
    virtual bool beginWarmup(bool force) = 0;
    // Ends the warm-up: "ready" when it succeeded and the model sees images, else "error" with `failure`.
    virtual void markWarmupComplete(bool succeeded, std::optional<std::string> failure) = 0;
    // Whether the loaded model reads images.
    virtual bool isVisionReady() = 0;
    // The model's current and last operation ("active", "op", "op_model", ...).
    virtual platform::json::Value activitySnapshot() = 0;
    virtual bool arbiterCancellationRequested(const std::string& id) = 0;
    // Forgets the cancellation identifier.
    virtual void finishArbiterCancellation(const std::string& id) = 0;
    // Judges one page screenshot against the goal, synchronously on the calling thread.
    virtual ScreenshotClassification classifyScreenshot(std::optional<std::string_view> imageData,
                                                        std::string_view studyGoal,
                                                        const std::optional<BrowserAssessmentContext>& context,
                                                        std::optional<std::string_view> encoderIdentity,
                                                        std::optional<std::string> cancellationID) = 0;
};

} // namespace quenlith::neighbours
