#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "model/llama/llm_functions.hpp"
#include "platform/clock/clock.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/locks/thread_safety_annotations.hpp"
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
                                               std::optional<std::string> cancellationID)
        EXCLUDES(lock_, cancellationLock_);
    // One generation without identifier, grammar or image key.
    Generation generate(std::string_view system, std::string_view user,
                                        std::optional<std::string_view> imageData, std::int32_t maxTokens = 1024,
                                        float temperature = 0.0f) EXCLUDES(lock_, cancellationLock_);

    // --- Cancellation and the screenshot embedding ---------------------------------------------
    void cancelArbiter(const std::string& id) EXCLUDES(cancellationLock_, lock_);
    bool arbiterCancellationRequested(const std::string& id) EXCLUDES(cancellationLock_);
    void finishArbiterCancellation(const std::string& id) EXCLUDES(cancellationLock_);
    void invalidateImageComputation() EXCLUDES(cancellationLock_, lock_);

    // --- Warm-up and residency -----------------------------------------------------------------
    bool beginWarmup(bool force) EXCLUDES(lock_);
    void markWarmupComplete(bool succeeded, std::optional<std::string> failure) EXCLUDES(lock_);
    void preload() EXCLUDES(lock_);
    void preloadAll() EXCLUDES(lock_);
    void cancelScheduledUnload();
    void scheduleUnloadAll() EXCLUDES(lock_);
    void unloadAllNow() EXCLUDES(lock_);
    void modelPackDidBecomeReady() EXCLUDES(lock_);

    // --- Shares --------------------------------------------------------------------------------
    void setGpuPercent(int percent) EXCLUDES(lock_);
    void setCpuPercent(int percent) EXCLUDES(lock_);

    // --- State -----------------------------------------------------------------------------------
    bool isArbiterReady() EXCLUDES(lock_);
    bool isVisionReady() EXCLUDES(lock_);

    bool arbiterHasVision() EXCLUDES(lock_);
    int arbiterModelLayers() EXCLUDES(lock_);
    bool gpuActive() EXCLUDES(lock_);
    std::string warmupStage() EXCLUDES(lock_);
    int maxThreads() const { return maxThreads_; }
    platform::json::Value currentConfig() EXCLUDES(lock_);
    platform::json::Value warmupSnapshot() EXCLUDES(lock_, activityLock_);
    platform::json::Value activitySnapshot() EXCLUDES(activityLock_);
    // Warm-up outcome for the runtime agent's health check, from the mirrors (never waits).
    neighbours::RuntimeHealth runtimeHealthSnapshot() EXCLUDES(activityLock_);
    std::string modelNameForSource(std::string_view source) EXCLUDES(lock_);

    // The key of a screenshot's embedding: SHA-256 (lowercase hex) of "<identity bytes>:<identity>:
    // <image bytes>:" followed by the image.
    static std::string imageKey(std::string_view encoderIdentity, std::string_view imageData);

private:
    Generation runGeneration(std::string_view system, std::string_view user,
                                             std::optional<std::string_view> imageData, std::int32_t maxTokens,
                                             float temperature, std::optional<std::string_view> grammar,
                                             std::optional<std::string_view> encoderIdentity,
                                             const std::optional<std::string>& cancellationID)
        EXCLUDES(lock_, cancellationLock_);
    void ensureArbiterLoaded() REQUIRES(lock_);
    void unloadAll() REQUIRES(lock_);
    void beginActivityMirror(const std::string& op, const std::string& model) EXCLUDES(activityLock_);
    void endActivityMirror() EXCLUDES(activityLock_);
    std::uint64_t bumpLifecycleGeneration() EXCLUDES(lifecycleLock_);
    double nowSeconds() const;
    void log(std::string_view message) const;

    Dependencies deps_;
    platform::log::Logger logger_;

    platform::locks::CheckedMutex lock_;
    bool imageComputationInvalidated_ GUARDED_BY(cancellationLock_) = false;
    platform::locks::CheckedMutex lifecycleLock_;
    std::uint64_t lifecycleGeneration_ GUARDED_BY(lifecycleLock_) = 0;
    platform::locks::CheckedMutex cancellationLock_;
    std::set<std::string> cancelledArbiterIDs_ GUARDED_BY(cancellationLock_);
    std::optional<std::string> activeCancellationID_ GUARDED_BY(cancellationLock_);
    llama::LlmHandle* activeCancellationHandle_ GUARDED_BY(cancellationLock_) = nullptr;
    llama::LlmHandle* arbiterHandle_ GUARDED_BY(lock_) = nullptr;
    bool arbiterLoadAttempted_ GUARDED_BY(lock_) = false;
    bool arbiterHasVision_ GUARDED_BY(lock_) = false;
    int arbiterModelLayers_ GUARDED_BY(lock_) = 0;
    std::string arbiterModelDisplay_ GUARDED_BY(lock_) = "\u2014";
    std::string backendInfo_ GUARDED_BY(lock_) = "\u2014";
    bool gpuActive_ GUARDED_BY(lock_) = false;
    bool warmupActive_ GUARDED_BY(lock_) = false;
    std::string warmupStage_ GUARDED_BY(lock_) = "idle";
    bool warmupInferenceDone_ GUARDED_BY(lock_) = false;
    std::optional<std::string> warmupFailure_ GUARDED_BY(lock_);

    platform::locks::CheckedMutex activityLock_;
    std::string activeOp_ GUARDED_BY(activityLock_);
    std::string activeOpModel_ GUARDED_BY(activityLock_);
    double activeOpStart_ GUARDED_BY(activityLock_) = 0;
    std::string lastOp_ GUARDED_BY(activityLock_);
    std::string lastOpModel_ GUARDED_BY(activityLock_);
    double lastOpMs_ GUARDED_BY(activityLock_) = 0;
    bool visionReadyMirror_ GUARDED_BY(activityLock_) = false;
    bool warmupReadyMirror_ GUARDED_BY(activityLock_) = false;
    bool warmupFailedMirror_ GUARDED_BY(activityLock_) = false;

    int desiredGpuPercent_ GUARDED_BY(lock_) = 100;
    int loadedGpuPercent_ GUARDED_BY(lock_) = 100;
    std::int32_t desiredThreads_ GUARDED_BY(lock_) = 0;
    bool reloadingArbiter_ GUARDED_BY(lock_) = false;
    std::uint64_t residencyGeneration_ GUARDED_BY(lock_) = 0;
    bool shuttingDownForDataRemoval_ GUARDED_BY(lock_) = false;
    int maxThreads_ = 1;
};

} // namespace quenlith::model
