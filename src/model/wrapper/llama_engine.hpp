#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "model/llama/llm_functions.hpp"
#include "platform/clock/clock.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "platform/json/value.hpp"
#include "platform/log/logger.hpp"
#include "neighbours/llama_engine_interface.hpp"

namespace quenlith::model {

// Why a generation gave no answer.
enum class GenerationFailure {
    failed,        // no model, a failure of the model layer, or a cancel
    promptTooLong, // the prompt does not fit the model's context: refused before anything was decoded
};
// One generation's answer, or why there is none.
using Generation = std::expected<std::string, GenerationFailure>;

// The process-wide owner of the one loaded model (the "arbiter"). It turns the GPU and CPU shares
// and the image-token budget into load parameters, loads the model pack lazily, runs one generation
// at a time under its lock, lets other threads cancel a generation by its identifier, keys the reuse
// of a screenshot's embedding, and reports warm-up, configuration and activity for the interface and
// the runtime agent. Only the runtime agent loads and generates; the application reads its status.
// The rest of the process reaches it through ComposedLlamaEngine (model/assessment), which adds the page
// assessment and the justification.
class LlamaEngine final : public std::enable_shared_from_this<LlamaEngine> {
public:
    // The value of an environment variable, no value when it is unset.
    using Environment = std::function<std::optional<std::string>(const char* name)>;

    struct Dependencies {
        llama::LlmFunctions llm;
        std::string modelsDirectory;
        Environment environment;
        int processorCount = 1;
        std::shared_ptr<platform::log::Sink> logSink;
        // Background loads, reloads and the scheduled unload run on its global queues.
        std::shared_ptr<platform::dispatch::Dispatcher> dispatcher;
        // Wall time of the activity mirrors.
        std::shared_ptr<platform::clock::Clock> clock;
    };

    static constexpr int gpuFloorPercent = 40;
    static constexpr int cpuFloorPercent = 50;
    static constexpr const char* logSubsystem = "com.quenlith.model";
    static constexpr const char* logCategory = "LlamaEngine";

    // The process's engine, made on first use over the real runtime layer, the per-user models
    // folder, the process environment and the system dispatcher.
    static const std::shared_ptr<LlamaEngine>& shared();

    explicit LlamaEngine(Dependencies dependencies);
    ~LlamaEngine();
    LlamaEngine(const LlamaEngine&) = delete;
    LlamaEngine& operator=(const LlamaEngine&) = delete;

    // --- Generation ----------------------------------------------------------------------------
    // One generation that `cancellationID` can stop (a cancelled identifier never starts). With an
    // encoder identity and image bytes, the image key lets the runtime layer reuse the screenshot's
    // embedding. No answer when no model is loaded, on failure or on cancel, or for a prompt the model's
    // context cannot take.
    Generation generateArbiter(std::string_view system, std::string_view user,
                                               std::optional<std::string_view> imageData, std::int32_t maxTokens,
                                               float temperature, std::optional<std::string_view> grammar,
                                               std::optional<std::string_view> encoderIdentity,
                                               std::optional<std::string> cancellationID);
    // One generation without identifier, grammar or image key.
    Generation generate(std::string_view system, std::string_view user,
                                        std::optional<std::string_view> imageData, std::int32_t maxTokens = 1024,
                                        float temperature = 0.0f);

    // --- Cancellation and the screenshot embedding ---------------------------------------------
    void cancelArbiter(const std::string& id);
    bool arbiterCancellationRequested(const std::string& id);
    void finishArbiterCancellation(const std::string& id);
    void invalidateImageComputation();

    // --- Warm-up and residency -----------------------------------------------------------------
    bool beginWarmup(bool force);
    void markWarmupComplete(bool succeeded, std::optional<std::string> failure);
    void preload();
    void preloadAll();
    void cancelScheduledUnload();
    void scheduleUnloadAll();
    void unloadAllNow();
    void modelPackDidBecomeReady();

    // --- Shares --------------------------------------------------------------------------------
    void setGpuPercent(int percent);
    void setCpuPercent(int percent);

    // --- State -----------------------------------------------------------------------------------
    bool isArbiterReady();
    bool isVisionReady();

    bool arbiterHasVision();
    int arbiterModelLayers();
    bool gpuActive();
    std::string warmupStage();
    int maxThreads() const { return maxThreads_; }
    platform::json::Value currentConfig();
    platform::json::Value warmupSnapshot();
    platform::json::Value activitySnapshot();
    // Warm-up outcome for the runtime agent's health check, from the mirrors (never waits).
    neighbours::RuntimeHealth runtimeHealthSnapshot();
    std::string modelNameForSource(std::string_view source);

    // The key of a screenshot's embedding: SHA-256 (lowercase hex) of "<identity bytes>:<identity>:
    // <image bytes>:" followed by the image.
    static std::string imageKey(std::string_view encoderIdentity, std::string_view imageData);

private:
    Generation runGeneration(std::string_view system, std::string_view user,
                                             std::optional<std::string_view> imageData, std::int32_t maxTokens,
                                             float temperature, std::optional<std::string_view> grammar,
                                             std::optional<std::string_view> encoderIdentity,
                                             const std::optional<std::string>& cancellationID);
    void ensureArbiterLoadedLocked();
    void unloadAllLocked();
    void beginActivityMirror(const std::string& op, const std::string& model);
    void endActivityMirror();
    std::uint64_t bumpLifecycleGeneration();
    double nowSeconds() const;
    void log(std::string_view message) const;

    Dependencies deps_;
    platform::log::Logger logger_;

    platform::locks::CheckedMutex lock_;
    bool imageComputationInvalidated_ = false;
    std::mutex lifecycleLock_;
    std::uint64_t lifecycleGeneration_ = 0;
    std::mutex cancellationLock_;
    std::set<std::string> cancelledArbiterIDs_;
    std::optional<std::string> activeCancellationID_;
    llama::LlmHandle* activeCancellationHandle_ = nullptr;
    llama::LlmHandle* arbiterHandle_ = nullptr;
    bool arbiterLoadAttempted_ = false;
    bool arbiterHasVision_ = false;
    int arbiterModelLayers_ = 0;
    std::string arbiterModelDisplay_ = "\u2014";
    std::string backendInfo_ = "\u2014";
    bool gpuActive_ = false;
    bool warmupActive_ = false;
    std::string warmupStage_ = "idle";
    bool warmupInferenceDone_ = false;
    std::optional<std::string> warmupFailure_;

    std::mutex activityLock_;
    std::string activeOp_;
    std::string activeOpModel_;
    double activeOpStart_ = 0;
    std::string lastOp_;
    std::string lastOpModel_;
    double lastOpMs_ = 0;
    bool visionReadyMirror_ = false;
    bool warmupReadyMirror_ = false;
    bool warmupFailedMirror_ = false;

    int desiredGpuPercent_ = 100;
    int loadedGpuPercent_ = 100;
    std::int32_t desiredThreads_ = 0;
    bool reloadingArbiter_ = false;
    std::uint64_t residencyGeneration_ = 0;
    bool shuttingDownForDataRemoval_ = false;
    int maxThreads_ = 1;
};

} // namespace quenlith::model
