#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "model/llama/llm_runtime.hpp"

namespace quenlith::model::llama {

// Every diagnostic line of the layer ("[llm_shim] ...", with its line feed) goes through one writer:
// standard error unless another is installed. Installing answers the previous writer; an empty
// function restores standard error. llama.cpp's and mtmd's own logging is always silenced.
using DiagnosticWriter = std::function<void(std::string_view line)>;
DiagnosticWriter setDiagnosticWriter(DiagnosticWriter writer);

// What a handle was loaded with and what it keeps between generations, read back from its context.
struct LlmHandleState {
    std::uint32_t contextSize = 0;
    std::uint32_t batchSize = 0;
    std::uint32_t microBatchSize = 0;
    std::uint32_t maximumOutputs = 0;
    std::int32_t threads = 0;
    std::int32_t batchThreads = 0;
    std::int32_t imageTokenBudget = 0;
    std::int32_t gpuLayersRequested = 0;
    std::int32_t gpuLayersActive = 0;
    bool hasProjector = false;
    bool prefixValid = false;
    std::int32_t prefixMode = 0;
    std::int32_t prefixCount = 0;
    std::string imageKey;
    // Image chunks the image encoder has run on since the load.
    std::uint64_t imageEncoderRuns = 0;
    friend bool operator==(const LlmHandleState&, const LlmHandleState&) = default;
};

LlmHandleState llm_handle_state(const LlmHandle* handle);

} // namespace quenlith::model::llama
