#pragma once

// The handle record and the layer's internal routines; only this library's sources include it.

#include <llama.h>
#include <mtmd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/llama/llm_runtime.hpp"

namespace quenlith::model::llama {

struct LlmHandle {
    llama_model* model = nullptr;
    llama_context* ctx = nullptr;
    const llama_vocab* vocab = nullptr;
    mtmd_context* mtmd = nullptr;
    std::uint32_t n_batch = 0;

    // The prompt prefix whose key-value memory is kept, and which path stored it.
    std::vector<llama_token> prefix_tokens;
    bool prefix_valid = false;
    int prefix_mode = 0; // 1 text path, 2 vision path

    std::int32_t gpu_layers_requested = 0;
    std::int32_t gpu_layers_active = 0;
    std::atomic<bool> cancel_requested{false};
    std::atomic<bool> image_invalidated{false};
    std::int32_t image_token_budget = 0;

    // The cached image embedding under its 64-character key.
    std::string image_key;
    mtmd_input_chunk* image_chunk = nullptr;
    std::vector<float> image_embedding;
    // The key of the generation in progress; null outside a generation.
    const char* active_image_key = nullptr;

    llama_context_params context_params{};
    std::uint64_t image_encoder_runs = 0;
    // The last generation's prompt did not fit: refused before decoding.
    bool prompt_too_long = false;
};

inline constexpr int kPrefixText = 1;
inline constexpr int kPrefixVision = 2;
inline constexpr std::size_t kImageKeyLength = 64;

// Writes one "[llm_shim] ..." line through the installed writer.
void shimLog(std::string_view line);

void ensureBackendInited();
// The first CPU device and a terminating null, or null when there is no CPU device.
ggml_backend_dev_t* cpuOnlyDevices();
// Installs the discarding log callback for mtmd (again before a projector is created).
void silenceMtmdLogging();

void clearImageSlot(LlmHandle& h);
bool isCacheKey(const char* key);

// Tokenises with special tokens added and special-token text parsed: a sizing call, then the real
// one. False when the sizing call does not ask for room (its count is then in `sizing`).
bool tokenize(const llama_vocab* vocab, std::string_view text, std::vector<llama_token>& out, int& sizing);

// The answer after the prompt was decoded (`usedCells` memory cells hold it): tokens sampled one at a
// time until `maxTokens`, an end of generation or a cancel. False when the grammar does not parse, a
// token cannot be decoded or would not fit the context, or a cancel came.
bool sampleAnswer(LlmHandle& h, std::int32_t maxTokens, std::uint32_t usedCells, const char* grammar,
                  const char* grammarRoot, float temperature, std::string& answer);

// The system block of the ChatML layout: empty for an empty system text.
std::string systemBlock(std::string_view system);
// True when the stored prefix of `mode` is exactly `tokens` and the memory could be cut back to it.
bool reusePrefix(LlmHandle& h, int mode, const std::vector<llama_token>& tokens, std::size_t count);
// Keeps the first `count` of `tokens` as the stored prefix of `mode` (nothing when memory runs out).
void storePrefix(LlmHandle& h, int mode, const std::vector<llama_token>& tokens, std::size_t count);
// Decodes tokens[start, count) at their own positions on sequence 0, with logits for the last one
// only when asked. Tokens that do not fit the context with room for one more, or one batch, are never
// handed to the library (whose decode asserts on a batch larger than its own): kPromptTooLong, with
// the handle marked.
inline constexpr int kPromptTooLong = -100;
int decodeTokens(LlmHandle& h, const std::vector<llama_token>& tokens, std::size_t start, std::size_t count,
                 bool logitsForLast);

// Both prompt paths: the answer, or false on failure.
bool generateText(LlmHandle& h, std::string_view system, std::string_view user, std::int32_t maxTokens,
                  const char* grammar, const char* grammarRoot, float temperature, std::string& answer);
bool generateVision(LlmHandle& h, std::string_view system, std::string_view user, const std::uint8_t* image,
                    std::size_t imageLength, std::int32_t maxTokens, const char* grammar, const char* grammarRoot,
                    float temperature, std::string& answer);

} // namespace quenlith::model::llama
