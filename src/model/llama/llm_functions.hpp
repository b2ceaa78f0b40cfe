/*
 * Declares a table of std::function members through which the model wrapper reaches the runtime,
 * with handles and texts passed as the same raw pointers the layer uses, so ownership rules carry
 * over unchanged.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "model/llama/llm_runtime.hpp"

namespace quenlith::model::llama {

// The runtime layer's functions as one table, so the model wrapper can be run against a scripted
// stand-in. `llmRuntimeFunctions()` is the table of the real layer.
struct LlmFunctions {
    std::function<LlmHandle*(const char*, const char*, std::int32_t, std::int32_t, std::int32_t)> load;
    std::function<void(LlmHandle*)> free;
    std::function<char*(LlmHandle*, const char*, const char*, const std::uint8_t*, std::size_t, std::int32_t,
                        const char*, const char*, float)>
        generate;
    // Same parameters as generate, plus one more string at the end.
    std::function<char*(LlmHandle*, const char*, const char*, const std::uint8_t*, std::size_t, std::int32_t,
                        const char*, const char*, float, const char*)>
        generateBrowser;
    std::function<void(char*)> stringFree;
    std::function<bool(const LlmHandle*)> promptTooLong;
    std::function<bool(const LlmHandle*)> hasVision;
    std::function<std::int32_t(const LlmHandle*)> nLayers;
    std::function<std::int32_t()> gpuDeviceCount;
    std::function<char*(const LlmHandle*)> backendInfo;
    std::function<void(LlmHandle*, std::int32_t)> setThreads;
    std::function<void(LlmHandle*)> cancel;
    std::function<void(LlmHandle*)> resetCancel;
    std::function<bool(const LlmHandle*)> isCancelled;
    std::function<void(LlmHandle*)> invalidateImageComputation;
    std::function<void(LlmHandle*)> clearImageComputation;
};

// Returned by value: replacing a member changes only the caller's copy.
LlmFunctions llmRuntimeFunctions();

} // namespace quenlith::model::llama
