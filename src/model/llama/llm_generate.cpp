// One generation: the image-cache bookkeeping around the text and vision paths, and the handle's
// small accessors.
#include <cstdlib>
#include <cstring>

#include "model/llama/llm_functions.hpp"
#include "model/llama/llm_handle.hpp"

namespace quenlith::model::llama {
namespace {

// Wraps one generation in the care of the handle's cached image embedding. The slot is emptied up
// front unless the same valid key comes back without an invalidation, the request then goes to the
// vision or the text path, and the slot is emptied again if the run failed, was cancelled or was
// invalidated. Answers leave as malloc copies. The cancel and invalidation flags are relaxed
// atomics, so another thread can raise them during a run. A cancel lasts until it is reset, while
// an invalidation is consumed by the next generation.
char* copyAnswer(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) {
        std::memcpy(out, text.c_str(), text.size() + 1);
    }
    return out;
}

// A string_view must not be built from a null pointer, so null becomes an empty view here.
std::string_view textOrEmpty(const char* text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

} // namespace

// Nulling the pointer after the free makes a repeated call harmless, for example a clear followed
// by llm_free.
void clearImageSlot(LlmHandle& h) {
    if (h.image_chunk != nullptr) {
        mtmd_input_chunk_free(h.image_chunk);
        h.image_chunk = nullptr;
    }
    h.image_embedding = {};
    h.image_key.clear();
}

bool isCacheKey(const char* key) {
    return key != nullptr && std::strlen(key) == kImageKeyLength;
}

// With no buffer the library returns the needed count negated: 12 tokens give -12, `out` gets 12
// slots and the second call fills them. Text that yields no tokens gives 0 and so returns false.
bool tokenize(const llama_vocab* vocab, std::string_view text, std::vector<llama_token>& out, int& sizing) {
    sizing = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), nullptr, 0, true, true);
    if (sizing >= 0) {
        return false;
    }
    out.assign(static_cast<std::size_t>(-sizing), 0);
    const int written = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), out.data(),
                                       static_cast<std::int32_t>(out.size()), true, true);
    if (written < 0) {
        return false;
    }
    out.resize(static_cast<std::size_t>(written));
    return true;
}

char* llm_generate(LlmHandle* handle, const char* system, const char* user, const std::uint8_t* image,
                   std::size_t imageLength, std::int32_t maxTokens, const char* grammar, const char* grammarRoot,
                   float temperature) {
    // The null key fails isCacheKey, so a keyless generation also drops an embedding cached
    // earlier.
    return llm_generate_browser(handle, system, user, image, imageLength, maxTokens, grammar, grammarRoot,
                                temperature, nullptr);
}

char* llm_generate_browser(LlmHandle* handle, const char* system, const char* user, const std::uint8_t* image,
                           std::size_t imageLength, std::int32_t maxTokens, const char* grammar,
                           const char* grammarRoot, float temperature, const char* imageKey) {
    if (handle == nullptr) {
        return nullptr;
    }
    LlmHandle& h = *handle;
    // Reading and clearing in one step loses nothing: an invalidation that arrives later stays set
    // for the check after the run.
    const bool invalidated = h.image_invalidated.exchange(false, std::memory_order_relaxed);
    // The key test comes first because comparing a std::string with a null pointer is undefined.
    if (!isCacheKey(imageKey) || invalidated || h.image_key != imageKey) {
        clearImageSlot(h);
    }
    // Borrowed from the caller, so it is reset to null below on the normal and the exception path
    // alike.
    h.active_image_key = imageKey;
    h.prompt_too_long = false;

    bool ok = false;
    std::string answer;
    try {
        // A cancel still pending from before the call makes it return null; nothing here resets
        // the flag.
        if (h.ctx != nullptr && !h.cancel_requested.load(std::memory_order_relaxed)) {
            if (image != nullptr && imageLength > 0) {
                if (h.mtmd == nullptr) {
                    // `ok` stays false: the image is not silently ignored and the question
                    // answered from text alone.
                    shimLog("[llm_shim] image supplied but vision unavailable\n");
                } else {
                    ok = generateVision(h, textOrEmpty(system), textOrEmpty(user), image, imageLength, maxTokens,
                                        grammar, grammarRoot, temperature, answer);
                }
            } else {
                ok = generateText(h, textOrEmpty(system), textOrEmpty(user), maxTokens, grammar, grammarRoot,
                                  temperature, answer);
            }
        }
    } catch (...) {
        // An allocation that failed on the way: the generation fails like any other.
        h.prefix_valid = false;
        ok = false;
    }

    h.active_image_key = nullptr;
    // A failed copy is null too and counts as a failed generation in the check below.
    char* result = ok ? copyAnswer(answer) : nullptr;
    // An invalidation during the run empties the slot, yet a finished answer is still returned.
    // The flag is only read here, so the next generation sees it as well.
    if (result == nullptr || h.cancel_requested.load(std::memory_order_relaxed) ||
        h.image_invalidated.load(std::memory_order_relaxed)) {
        clearImageSlot(h);
    }
    return result;
}

void llm_string_free(char* text) {
    std::free(text);
}

bool llm_prompt_too_long(const LlmHandle* handle) {
    return handle != nullptr && handle->prompt_too_long;
}

bool llm_has_vision(const LlmHandle* handle) {
    return handle != nullptr && handle->mtmd != nullptr && mtmd_support_vision(handle->mtmd);
}

std::int32_t llm_n_layers(const LlmHandle* handle) {
    return handle != nullptr && handle->model != nullptr ? llama_model_n_layer(handle->model) : 0;
}

void llm_set_threads(LlmHandle* handle, std::int32_t nThreads) {
    // Counts below 1 are ignored and the current setting stays. The same number serves
    // single-token and batch decoding.
    if (handle != nullptr && handle->ctx != nullptr && nThreads >= 1) {
        llama_set_n_threads(handle->ctx, nThreads, nThreads);
    }
}

void llm_cancel(LlmHandle* handle) {
    if (handle != nullptr) {
        // Only raises the flag. The abort callback set in llm_load stops a running decode, and the
        // answer loop checks the flag after each sampled token.
        handle->cancel_requested.store(true, std::memory_order_relaxed);
    }
}

void llm_reset_cancel(LlmHandle* handle) {
    if (handle != nullptr) {
        handle->cancel_requested.store(false, std::memory_order_relaxed);
    }
}

bool llm_is_cancelled(const LlmHandle* handle) {
    return handle != nullptr && handle->cancel_requested.load(std::memory_order_relaxed);
}

void llm_invalidate_image_computation(LlmHandle* handle) {
    if (handle != nullptr) {
        // The slot itself is left alone because a generation on another thread may be using it;
        // that run's end or the next run's start empties it.
        handle->image_invalidated.store(true, std::memory_order_relaxed);
    }
}

void llm_clear_image_computation(LlmHandle* handle) {
    if (handle != nullptr) {
        clearImageSlot(*handle);
    }
}

LlmFunctions llmRuntimeFunctions() {
    LlmFunctions f;
    f.load = llm_load;
    f.free = llm_free;
    f.generate = llm_generate;
    f.generateBrowser = llm_generate_browser;
    f.stringFree = llm_string_free;
    f.promptTooLong = llm_prompt_too_long;
    f.hasVision = llm_has_vision;
    f.nLayers = llm_n_layers;
    f.gpuDeviceCount = llm_gpu_device_count;
    f.backendInfo = llm_backend_info;
    f.setThreads = llm_set_threads;
    f.cancel = llm_cancel;
    f.resetCancel = llm_reset_cancel;
    f.isCancelled = llm_is_cancelled;
    f.invalidateImageComputation = llm_invalidate_image_computation;
    f.clearImageComputation = llm_clear_image_computation;
    return f;
}

} // namespace quenlith::model::llama
