#pragma once

#include <cstddef>
#include <cstdint>

namespace quenlith::model::llama {

// One loaded vision-language model: the llama.cpp model and context, the optional vision projector,
// the kept system prefix and the cached screenshot embedding. Opaque outside this library.
struct LlmHandle;

// The flat interface over llama.cpp and its multimodal library. Texts passed in are NUL-terminated
// UTF-8 (a null system or user text counts as empty); texts returned are heap copies the caller
// releases with llm_string_free. One generation at a time per handle: only llm_cancel and
// llm_invalidate_image_computation may be called from another thread while one runs.

// A new handle, or null when the model or its context cannot be created. A projector that fails to
// load leaves a working text-only handle.
LlmHandle* llm_load(const char* modelPath, const char* projectorPath, std::int32_t nGpuLayers, std::int32_t nCtx,
                    std::int32_t nThreads);
void llm_free(LlmHandle* handle);

// One answer under the ChatML layout, or null on any failure or cancel (never a partial answer).
// Image bytes are encoded image data (JPEG, PNG, BMP ...); a length of 0 takes the text path. The
// grammar applies when non-empty, with the root rule `grammarRoot` ("root" when null or empty).
char* llm_generate(LlmHandle* handle, const char* system, const char* user, const std::uint8_t* image,
                   std::size_t imageLength, std::int32_t maxTokens, const char* grammar, const char* grammarRoot,
                   float temperature);
// The same with the key of the screenshot: a repeated 64-character key with no invalidation in
// between reuses the image's embedding instead of running the image encoder again.
char* llm_generate_browser(LlmHandle* handle, const char* system, const char* user, const std::uint8_t* image,
                           std::size_t imageLength, std::int32_t maxTokens, const char* grammar,
                           const char* grammarRoot, float temperature, const char* imageKey);
void llm_string_free(char* text);
// Whether the handle's last generation was refused before anything was decoded because its prompt
// does not fit the context (with room for one answer token) or one batch.
bool llm_prompt_too_long(const LlmHandle* handle);

bool llm_has_vision(const LlmHandle* handle);
std::int32_t llm_n_layers(const LlmHandle* handle);
std::int32_t llm_gpu_device_count();
// Where inference runs, for example "cpu (offload not requested)" or "gpu: <device>".
char* llm_backend_info(const LlmHandle* handle);
void llm_set_threads(LlmHandle* handle, std::int32_t nThreads);

void llm_cancel(LlmHandle* handle);
void llm_reset_cancel(LlmHandle* handle);
bool llm_is_cancelled(const LlmHandle* handle);
void llm_invalidate_image_computation(LlmHandle* handle);
// Drops the cached embedding at once; never while a generation runs on the handle.
void llm_clear_image_computation(LlmHandle* handle);

} // namespace quenlith::model::llama
