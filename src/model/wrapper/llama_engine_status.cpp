// State reads and the status dictionaries; the activity mirrors that stay readable during a generation.
#include <algorithm>
#include <cmath>

#include "model/wrapper/llama_engine.hpp"

namespace quenlith::model {

using platform::json::Value;

// Takes activityLock_ alone, so activitySnapshot can report the operation while lock_ is held for
// it.
void LlamaEngine::beginActivityMirror(const std::string& op, const std::string& model) {
    platform::locks::LockGuard activity(activityLock_);
    activeOp_ = op;
    activeOpModel_ = model;
    activeOpStart_ = nowSeconds();
}

void LlamaEngine::endActivityMirror() {
    platform::locks::LockGuard activity(activityLock_);
    // An empty name means that nothing is running, so a second end keeps the last operation's
    // figures.
    if (activeOp_.empty()) {
        return;
    }
    lastOp_ = std::move(activeOp_);
    lastOpModel_ = std::move(activeOpModel_);
    lastOpMs_ = (nowSeconds() - activeOpStart_) * 1000.0;
    // A moved-from string has no specified content, so both are cleared explicitly; otherwise the
    // operation could still look active.
    activeOp_.clear();
    activeOpModel_.clear();
    activeOpStart_ = 0;
}

// Between setGpuPercent and its queued job the old handle is still set, so the reload flag is what
// makes this false.
bool LlamaEngine::isArbiterReady() {
    platform::locks::LockGuard engine(lock_);
    return arbiterHandle_ != nullptr && !reloadingArbiter_;
}

bool LlamaEngine::isVisionReady() {
    platform::locks::LockGuard engine(lock_);
    return arbiterHandle_ != nullptr && !reloadingArbiter_ && arbiterHasVision_;
}

// The loaded model's property alone; unlike isVisionReady it ignores a pending reload.
bool LlamaEngine::arbiterHasVision() {
    platform::locks::LockGuard engine(lock_);
    return arbiterHasVision_;
}

int LlamaEngine::arbiterModelLayers() {
    platform::locks::LockGuard engine(lock_);
    return arbiterModelLayers_;
}

bool LlamaEngine::gpuActive() {
    platform::locks::LockGuard engine(lock_);
    return gpuActive_;
}

// Waits for lock_, so it can block during a generation or load, where warmupSnapshot would answer
// at once.
std::string LlamaEngine::warmupStage() {
    platform::locks::LockGuard engine(lock_);
    return warmupStage_;
}

// The source is ignored, because the one loaded model serves them all.
std::string LlamaEngine::modelNameForSource(std::string_view) {
    platform::locks::LockGuard engine(lock_);
    return arbiterModelDisplay_;
}

// Waits for lock_, so the fields describe one moment and cannot mix the states before and after a
// reload.
Value LlamaEngine::currentConfig() {
    platform::locks::LockGuard engine(lock_);
    int cpuPercent = 100;
    // Zero threads means that no share was set, which reads as 100% and maxThreads_. Otherwise the
    // percentage is worked back from whole threads and can differ from the request: 60% of 8
    // threads is stored as 5, which reads as 63%.
    if (desiredThreads_ >= 1) {
        const long rounded = std::lround(static_cast<double>(desiredThreads_) / maxThreads_ * 100.0);
        cpuPercent = static_cast<int>(std::clamp<long>(rounded, 1, 100));
    }
    return Value{
        {"gpu_percent", desiredGpuPercent_},
        {"cpu_percent", cpuPercent},
        {"cpu_threads", desiredThreads_ >= 1 ? desiredThreads_ : maxThreads_},
        {"max_threads", maxThreads_},
        {"gpu_floor", gpuFloorPercent},
        {"cpu_floor", cpuFloorPercent},
        {"model_layers", arbiterModelLayers_},
        {"ready", arbiterHandle_ != nullptr && !reloadingArbiter_},
        {"reloading", reloadingArbiter_},
        {"has_vision", arbiterHasVision_},
        {"backend", backendInfo_},
        {"gpu_active", gpuActive_},
    };
}

// Answers from the full state when lock_ is free and from the activity mirrors when it is not, so
// a status request is not held up by a long generation.
Value LlamaEngine::warmupSnapshot() {
    if (lock_.try_lock()) {
        // Takes over the lock that try_lock gained, so it is released on return without being
        // locked twice.
        platform::locks::LockGuard engine(lock_, std::adopt_lock);
        const bool loaded = arbiterHandle_ != nullptr;
        const bool ready = warmupInferenceDone_ && loaded && arbiterHasVision_;
        int percent = 0;
        Value snapshot = Value::object();
        if (warmupStage_ == "error") {
            // For an error, 100 means that the warm-up is over, not that it succeeded.
            percent = 100;
            if (warmupFailure_) {
                snapshot["error"] = *warmupFailure_;
            }
        } else if (!loaded && !ready) {
            // With no model loaded, 30 stands for a warm-up in progress and 0 for none.
            percent = warmupActive_ ? 30 : 0;
        } else {
            // A loaded model counts as 70 until its warm-up inference has succeeded with vision.
            percent = ready ? 100 : 70;
        }
        snapshot["stage"] = warmupStage_;
        snapshot["percent"] = percent;
        snapshot["text_ready"] = ready;
        snapshot["vision_ready"] = ready;
        snapshot["ready"] = ready;
        return snapshot;
    }
    // A generation or a load holds the lock: answer from the mirrors instead of waiting.
    platform::locks::LockGuard activity(activityLock_);
    const bool ready = warmupReadyMirror_ && visionReadyMirror_;
    // A failure outranks readiness below. Without either outcome the stage reads "warming", as the
    // mirrors have no idle state.
    const bool failed = warmupFailedMirror_;
    Value snapshot = Value::object();
    snapshot["stage"] = failed ? "error" : (ready ? "ready" : "warming");
    snapshot["percent"] = failed || ready ? 100 : (visionReadyMirror_ ? 70 : 30);
    snapshot["text_ready"] = ready;
    snapshot["vision_ready"] = ready;
    snapshot["ready"] = ready;
    if (failed) {
        // The recorded reason is guarded by lock_, which is not held here, so a general text takes
        // its place.
        snapshot["error"] = "The local model did not finish warming up.";
    }
    return snapshot;
}

// Ready needs both mirrors: a finished warm-up and a model with vision that is still loaded.
neighbours::RuntimeHealth LlamaEngine::runtimeHealthSnapshot() {
    platform::locks::LockGuard activity(activityLock_);
    return neighbours::RuntimeHealth{warmupReadyMirror_ && visionReadyMirror_, warmupFailedMirror_};
}

Value LlamaEngine::activitySnapshot() {
    platform::locks::LockGuard activity(activityLock_);
    const bool active = !activeOp_.empty();
    // When idle the start time is 0, and subtracting it would report the whole clock value as
    // elapsed, hence the fixed 0.0.
    return Value{
        {"active", active},
        {"op", activeOp_},
        {"op_model", activeOpModel_},
        {"op_elapsed_ms", active ? (nowSeconds() - activeOpStart_) * 1000.0 : 0.0},
        {"last_op", lastOp_},
        {"last_op_model", lastOpModel_},
        {"last_op_ms", lastOpMs_},
        {"vision_ready", visionReadyMirror_},
    };
}

} // namespace quenlith::model
