/*
 * Supplies a table of callables that LlamaEngine can drive without a real model, and a gate that
 * pauses a generation halfway. The callables hold a pointer to the FakeLlm that made them, so it
 * must outlive the engines using its table. Loads, generations and counters are written under one
 * mutex, while the scripted settings are plain members to be changed when no generation is
 * running. A generation is recorded first and answered after the mutex is released, so a test can
 * hold it in a Gate and still cancel or count from another thread.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/llama/llm_functions.hpp"

namespace quenlith::model::testing {

// A scripted stand-in for the runtime layer: it records every call and answers as the test says.
class FakeLlm {
public:
    // A null projector is stored as an empty string, so the two look the same here.
    struct Load {
        std::string model;
        std::string projector;
        std::int32_t gpuLayers = 0;
        std::int32_t contextSize = 0;
        std::int32_t threads = 0;
    };
    // The record of one call, not the optional text the engine returns under the same name. The
    // image bytes are dropped and only their length is kept; grammar and key stay empty for null,
    // so a null can be told from an empty string.
    struct Generation {
        // Tells which of the two entry points was used: true for generateBrowser, false for
        // generate.
        bool browser = false;
        std::string system;
        std::string user;
        std::size_t imageLength = 0;
        std::int32_t maxTokens = 0;
        std::optional<std::string> grammar;
        bool rootGiven = false;
        float temperature = 0;
        std::optional<std::string> key;
    };

    // Scripted behaviour.
    bool loadSucceeds = true;
    bool vision = true;
    // The tests' expected layer counts build on this value: a GPU share of 60 % gives 21.6, so 22
    // layers.
    std::int32_t layers = 36;
    std::int32_t gpuDevices = 0;
    std::string backend = "cpu (offload not requested)";
    // Whether the layer reports the last generation's prompt as too long for the context.
    std::atomic<bool> promptTooLong{false};
    // The answer of a generation; no value answers null. Runs without the fake's own lock.
    std::function<std::optional<std::string>(const Generation&)> answer = [](const Generation&) {
        return std::optional<std::string>("PAGE: UNCLEAR\nFEED: NO\nFORMAT: REGULAR");
    };

    // What happened, read under `mutex`.
    mutable std::mutex mutex;
    std::vector<Load> loads;
    std::vector<Generation> generations;
    int frees = 0;
    int cancels = 0;
    int invalidations = 0;
    int clears = 0;
    std::vector<std::int32_t> threadChanges;
    // Atomic because resetCancel, isCancelled and run() use it without the mutex, possibly while
    // another thread is in cancel.
    std::atomic<bool> cancelled{false};

    llama::LlmFunctions table() {
        llama::LlmFunctions f;
        f.load = [this](const char* model, const char* projector, std::int32_t gpu, std::int32_t ctx,
                        std::int32_t threads) -> llama::LlmHandle* {
            std::lock_guard lock(mutex);
            // Recorded before the outcome is decided, so failed loads count as attempts too.
            loads.push_back({model, projector != nullptr ? projector : "", gpu, ctx, threads});
            return loadSucceeds ? handle() : nullptr;
        };
        // Only counts: the handle points into this object, so there is nothing to release.
        f.free = [this](llama::LlmHandle*) {
            std::lock_guard lock(mutex);
            ++frees;
        };
        f.generate = [this](llama::LlmHandle*, const char* system, const char* user, const std::uint8_t*,
                            std::size_t length, std::int32_t maxTokens, const char* grammar, const char* root,
                            float temperature) {
            return run({false, system, user, length, maxTokens, text(grammar), root != nullptr, temperature, {}});
        };
        f.generateBrowser = [this](llama::LlmHandle*, const char* system, const char* user, const std::uint8_t*,
                                   std::size_t length, std::int32_t maxTokens, const char* grammar, const char* root,
                                   float temperature, const char* key) {
            return run({true, system, user, length, maxTokens, text(grammar), root != nullptr, temperature, text(key)});
        };
        // Must stay std::free, the counterpart of the std::malloc in copy().
        f.stringFree = [](char* s) { std::free(s); };
        f.promptTooLong = [this](const llama::LlmHandle*) { return promptTooLong.load(); };
        f.hasVision = [this](const llama::LlmHandle*) { return vision; };
        f.nLayers = [this](const llama::LlmHandle*) { return layers; };
        f.gpuDeviceCount = [this] { return gpuDevices; };
        f.backendInfo = [this](const llama::LlmHandle*) { return copy(backend); };
        f.setThreads = [this](llama::LlmHandle*, std::int32_t n) {
            std::lock_guard lock(mutex);
            threadChanges.push_back(n);
        };
        f.cancel = [this](llama::LlmHandle*) {
            std::lock_guard lock(mutex);
            ++cancels;
            cancelled = true;
        };
        f.resetCancel = [this](llama::LlmHandle*) { cancelled = false; };
        f.isCancelled = [this](const llama::LlmHandle*) { return cancelled.load(); };
        // Counted apart from clearImageComputation, so a test can tell an invalidation during a
        // generation from a clear on an idle engine.
        f.invalidateImageComputation = [this](llama::LlmHandle*) {
            std::lock_guard lock(mutex);
            ++invalidations;
        };
        f.clearImageComputation = [this](llama::LlmHandle*) {
            std::lock_guard lock(mutex);
            ++clears;
        };
        return f;
    }

    // Returns a copy made under the lock, which stays valid while another thread goes on
    // recording.
    std::vector<Load> loadCalls() const {
        std::lock_guard lock(mutex);
        return loads;
    }
    std::vector<Generation> generationCalls() const {
        std::lock_guard lock(mutex);
        return generations;
    }
    // Takes a reference so that the counter is read inside the lock; passed by value, it would be
    // read by the caller before the lock is taken.
    int count(const int& field) const {
        std::lock_guard lock(mutex);
        return field;
    }

private:
    static std::optional<std::string> text(const char* s) {
        return s != nullptr ? std::optional<std::string>(s) : std::nullopt;
    }
    static char* copy(const std::string& s) {
        char* out = static_cast<char*>(std::malloc(s.size() + 1));
        std::memcpy(out, s.c_str(), s.size() + 1);
        return out;
    }
    // Only a non-null address is needed to stand for a loaded model; the callables here do not
    // look behind it.
    llama::LlmHandle* handle() { return reinterpret_cast<llama::LlmHandle*>(&handleStorage_); }
    // The inner block ends the lock before answer runs. If the lock were held, an answer waiting
    // in a Gate would block cancel and count(), and the test could not reach the line that opens
    // the gate.
    char* run(Generation call) {
        {
            std::lock_guard lock(mutex);
            generations.push_back(call);
        }
        auto result = answer(call);
        // Checked after the answer, so a cancel that arrives while the answer is blocked wins over
        // the text it returns.
        if (!result || cancelled) {
            return nullptr;
        }
        return copy(*result);
    }

    int handleStorage_ = 0;
};

// Lets a test hold a fake generation open until it says so. Neither side waits longer than a minute:
// a generation that never comes (or a gate never opened) fails the test instead of hanging it.
class Gate {
public:
    static constexpr std::chrono::seconds limit{60};

    // The gate does not close again: a later wait() returns at once, so a second pause needs a new
    // Gate.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers an open() that came before the wait as well as spurious wake-ups.
        // On a timeout the failure is recorded and the call returns, so the generating thread can
        // end and be joined.
        if (!changed_.wait_for(lock, limit, [this] { return open_; })) {
            ADD_FAILURE() << "the gate was not opened within " << limit.count() << " s";
        }
    }
    void arrive() {
        std::lock_guard lock(mutex_);
        arrived_ = true;
        changed_.notify_all();
    }
    void waitForArrival() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [this] { return arrived_; })) {
            ADD_FAILURE() << "no generation reached the gate within " << limit.count() << " s";
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    bool arrived_ = false;
};

} // namespace quenlith::model::testing
