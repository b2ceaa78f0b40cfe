// Warm-up state, background loads, unloads and the GPU and CPU shares.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "model/wrapper/llama_engine.hpp"

namespace quenlith::model {

using platform::dispatch::QualityOfService;

// Returns the new number, which scheduleUnloadAll hands to its queued job as a ticket; a later
// call makes that ticket stale.
std::uint64_t LlamaEngine::bumpLifecycleGeneration() {
    platform::locks::LockGuard lifecycle(lifecycleLock_);
    return ++lifecycleGeneration_;
}

// Claims the warm-up for the caller, who reports its outcome through markWarmupComplete. The
// lifecycle number is raised before lock_ is taken, so a queued session-end unload becomes stale
// even while this call waits or when it returns false.
bool LlamaEngine::beginWarmup(bool force) {
    bumpLifecycleGeneration();
    platform::locks::LockGuard engine(lock_);
    if (shuttingDownForDataRemoval_ || warmupActive_) {
        return false;
    }
    // A loaded model that has already finished its warm-up inference is left as it is unless the
    // caller forces a repeat.
    if (!force && arbiterHandle_ != nullptr && warmupInferenceDone_) {
        return false;
    }
    warmupActive_ = true;
    warmupStage_ = "warming";
    warmupInferenceDone_ = false;
    {
        // The mirrors are reset together with the state under lock_, since warmupSnapshot falls
        // back to them when lock_ is busy. activityLock_ is taken inside lock_ here, and new code
        // must keep that order.
        platform::locks::LockGuard activity(activityLock_);
        warmupReadyMirror_ = false;
        warmupFailedMirror_ = false;
    }
    warmupFailure_.reset();
    return true;
}

// The caller's success counts only with a loaded model that has vision: succeeded = true with a
// null handle still ends in "error".
void LlamaEngine::markWarmupComplete(bool succeeded, std::optional<std::string> failure) {
    platform::locks::LockGuard engine(lock_);
    // After unloadAllNow a late result is dropped, so the stage stays "idle".
    if (shuttingDownForDataRemoval_) {
        return;
    }
    warmupActive_ = false;
    const bool success = succeeded && arbiterHandle_ != nullptr && arbiterHasVision_;
    {
        platform::locks::LockGuard activity(activityLock_);
        warmupReadyMirror_ = success;
        warmupFailedMirror_ = !success;
    }
    if (success) {
        warmupInferenceDone_ = true;
        warmupStage_ = "ready";
        return;
    }
    warmupInferenceDone_ = false;
    warmupStage_ = "error";
    // A failure recorded earlier in the warm-up is kept, then the caller's text is used, then the
    // general sentence.
    if (!warmupFailure_) {
        warmupFailure_ = failure ? std::move(*failure) : std::string("The local model failed its vision warm-up.");
    }
}

// Claims the warm-up before queueing the load, so a second call made meanwhile returns at once
// instead of queueing another load.
void LlamaEngine::preloadAll() {
    std::uint64_t residency = 0;
    {
        platform::locks::LockGuard engine(lock_);
        if (shuttingDownForDataRemoval_ || warmupActive_ || arbiterHandle_ != nullptr) {
            return;
        }
        warmupActive_ = true;
        warmupStage_ = "warming";
        warmupInferenceDone_ = false;
        residency = residencyGeneration_;
    }
    // The job holds a weak pointer, so a queued load does not keep the engine alive; it ends
    // quietly if the engine is gone.
    std::weak_ptr<LlamaEngine> weak = weak_from_this();
    deps_.dispatcher->globalQueue(QualityOfService::userInitiated)->async([weak, residency] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        platform::locks::LockGuard engine(self->lock_);
        // An unload that ran since the request has raised residencyGeneration_, and loading now
        // would bring back a model that was just released.
        if (self->residencyGeneration_ == residency) {
            self->ensureArbiterLoaded();
            // A successful load still reads "warming", because no inference has run yet;
            // markWarmupComplete is what moves the stage to "ready".
            self->warmupStage_ = self->arbiterHandle_ != nullptr ? "warming" : "error";
        }
        self->warmupActive_ = false;
    });
}

// Queues a load at a lower priority than preloadAll and without claiming the warm-up, so
// beginWarmup can still start one while the job waits in the queue.
void LlamaEngine::preload() {
    std::uint64_t residency = 0;
    {
        platform::locks::LockGuard engine(lock_);
        residency = residencyGeneration_;
    }
    std::weak_ptr<LlamaEngine> weak = weak_from_this();
    deps_.dispatcher->globalQueue(QualityOfService::utility)->async([weak, residency] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        platform::locks::LockGuard engine(self->lock_);
        if (self->residencyGeneration_ == residency) {
            self->ensureArbiterLoaded();
        }
    });
}

// Forgets the outcome of an earlier attempt, for example a stage of "error" returns to "idle". It
// starts no load itself, and a model that is already loaded keeps its state.
void LlamaEngine::modelPackDidBecomeReady() {
    platform::locks::LockGuard engine(lock_);
    if (shuttingDownForDataRemoval_ || arbiterHandle_ != nullptr) {
        return;
    }
    arbiterLoadAttempted_ = false;
    warmupActive_ = false;
    warmupStage_ = "idle";
    warmupInferenceDone_ = false;
    warmupFailure_.reset();
}

// The queued job is not removed: it still runs, finds a newer number and skips the unload. lock_
// is not taken, so this does not wait for a running generation.
void LlamaEngine::cancelScheduledUnload() {
    bumpLifecycleGeneration();
}

// Queues an unload that is valid just as long as its number is the latest. If the bump returns 5
// and beginWarmup then raises it to 6, the job compares 6 with 5 and leaves the model loaded.
void LlamaEngine::scheduleUnloadAll() {
    const std::uint64_t generation = bumpLifecycleGeneration();
    std::weak_ptr<LlamaEngine> weak = weak_from_this();
    deps_.dispatcher->globalQueue(QualityOfService::utility)->async([weak, generation] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        platform::locks::LockGuard engine(self->lock_);
        std::uint64_t current = 0;
        {
            // The number is read after lock_ is gained, so a cancel or warm-up that arrived while
            // the job waited for a generation still counts.
            platform::locks::LockGuard lifecycle(self->lifecycleLock_);
            current = self->lifecycleGeneration_;
        }
        if (current == generation) {
            self->unloadAll();
        } else {
            self->log("[LlamaEngine] skipped stale session-end unload");
        }
    });
}

// Unloads on the calling thread, after waiting for whoever holds lock_. The flag makes later calls
// of beginWarmup, preloadAll, markWarmupComplete and modelPackDidBecomeReady return without
// effect.
void LlamaEngine::unloadAllNow() {
    bumpLifecycleGeneration();
    platform::locks::LockGuard engine(lock_);
    shuttingDownForDataRemoval_ = true;
    unloadAll();
}

void LlamaEngine::unloadAll() {
    lock_.expectHeld();
    // Raising the number makes queued preloads and GPU reloads stale, so they do not load the
    // model again. The desired GPU and CPU shares are left alone and outlive the unload.
    ++residencyGeneration_;
    reloadingArbiter_ = false;
    if (arbiterHandle_ != nullptr) {
        deps_.llm.free(arbiterHandle_);
        arbiterHandle_ = nullptr;
    }
    arbiterLoadAttempted_ = false;
    arbiterHasVision_ = false;
    arbiterModelLayers_ = 0;
    warmupActive_ = false;
    warmupStage_ = "idle";
    warmupInferenceDone_ = false;
    warmupFailure_.reset();
    {
        platform::locks::LockGuard activity(activityLock_);
        visionReadyMirror_ = false;
        warmupReadyMirror_ = false;
    }
    gpuActive_ = false;
    backendInfo_ = "\u2014";
    log("[LlamaEngine] unloaded all models");
}

// Stores the wanted share, raised to the floor if needed (25 becomes 40), and reloads a loaded
// model in the background when the share differs from the loaded one.
void LlamaEngine::setGpuPercent(int percent) {
    std::uint64_t residency = 0;
    {
        platform::locks::LockGuard engine(lock_);
        desiredGpuPercent_ = std::clamp(percent, gpuFloorPercent, 100);
        // While a reload is pending the new wish is just stored, because the job reads
        // desiredGpuPercent_ when it starts: 60 followed by 80 before that gives one reload, at
        // 80.
        if (reloadingArbiter_ || arbiterHandle_ == nullptr || desiredGpuPercent_ == loadedGpuPercent_) {
            return;
        }
        reloadingArbiter_ = true;
        residency = residencyGeneration_;
    }
    std::weak_ptr<LlamaEngine> weak = weak_from_this();
    deps_.dispatcher->globalQueue(QualityOfService::userInitiated)->async([weak, residency] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        platform::locks::LockGuard engine(self->lock_);
        if (self->residencyGeneration_ != residency) {
            self->reloadingArbiter_ = false;
            return;
        }
        const int share = self->desiredGpuPercent_;
        // The old model is freed before the new one is loaded, so the two are not held in memory
        // together.
        if (self->arbiterHandle_ != nullptr) {
            self->deps_.llm.free(self->arbiterHandle_);
            self->arbiterHandle_ = nullptr;
        }
        self->arbiterLoadAttempted_ = false;
        // The reloaded model has run no inference yet, so readiness is withdrawn and
        // beginWarmup(false) will accept a new warm-up.
        self->warmupInferenceDone_ = false;
        {
            platform::locks::LockGuard activity(self->activityLock_);
            self->visionReadyMirror_ = false;
            self->warmupReadyMirror_ = false;
        }
        self->ensureArbiterLoaded();
        self->reloadingArbiter_ = false;
        self->log(fmt::format("[LlamaEngine] arbiter reloaded at GPU {}%", share));
    });
}

// Needs no reload: a loaded model gets the new thread count at once, and without one the count is
// kept in desiredThreads_.
void LlamaEngine::setCpuPercent(int percent) {
    platform::locks::LockGuard engine(lock_);
    const int share = std::clamp(percent, cpuFloorPercent, 100);
    // Halves round away from zero: 75% of 6 threads is 4.5 and gives 5. The result is at least one
    // thread.
    const auto threads = static_cast<std::int32_t>(std::max<long>(1, std::lround(share / 100.0 * maxThreads_)));
    desiredThreads_ = threads;
    if (arbiterHandle_ != nullptr) {
        deps_.llm.setThreads(arbiterHandle_, threads);
    }
}

} // namespace quenlith::model
