// Loading and releasing a handle: the model, its context parameters and the optional projector.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <new>

#include <fmt/format.h>

#include "model/llama/llm_handle.hpp"

namespace quenlith::model::llama {
namespace {

// Builds a handle from a model path, call arguments and environment variables, and takes it apart
// again. The model is loaded first, with a second try on the CPU if GPU layers were asked for,
// then the context, then the handle that owns both, and last the optional projector. The layer
// count that really took effect steers the offload settings of context and projector. Without a
// model or context there is no handle, whereas a failed projector only costs vision.
constexpr std::int32_t kDefaultContext = 4096;
constexpr std::int32_t kDefaultImageTokens = 768;
constexpr std::int32_t kMinimumImageTokens = 64;
constexpr std::int32_t kMaximumImageTokens = 2048;
constexpr std::int32_t kMinimumMicroBatch = 64;

// atoi's reading (leading blanks, an optional sign, the digits that follow; anything else reads as
// 0), saturating instead of overflowing.
long long atoiValue(const char* text) {
    // The cast matters: isspace is undefined for negative char values, which bytes above 127 can
    // be.
    while (*text != '\0' && std::isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Capping at every digit keeps the product far from overflow: "99999999999" reaches
        // 2147483648 at the tenth digit and stays there.
        value = std::min<long long>(value * 10 + (*text - '0'), static_cast<long long>(INT_MAX) + 1);
    }
    return negative ? -value : value;
}

std::int32_t imageTokenBudget() {
    const char* text = std::getenv("QUENLITH_IMG_TOKENS");
    const long long value = text != nullptr ? atoiValue(text) : kDefaultImageTokens;
    // Unset gives 768, "100" gives 100 and "5000" gives 2048. A variable that is set but empty, or
    // not a number, reads as 0 and becomes 64.
    return static_cast<std::int32_t>(std::clamp<long long>(value, kMinimumImageTokens, kMaximumImageTokens));
}

// Non-empty variable's value, or no value.
const char* setVariable(const char* name) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? text : nullptr;
}

llama_context_params contextParameters(std::uint32_t nCtx, std::int32_t nThreads, std::int32_t budget, bool gpuActive) {
    llama_context_params params = llama_context_default_params();
    params.n_ctx = nCtx;
    // A batch as large as the context lets a prompt that fits be decoded in one call; decodeTokens
    // checks against this size.
    params.n_batch = nCtx;
    if (const char* ubatch = setVariable("QUENLITH_UBATCH")) {
        // The floor is applied before the ceiling, so a tiny context wins: "10" becomes 64, then
        // 32 when nCtx is 32.
        params.n_ubatch = static_cast<std::uint32_t>(
            std::min<long long>(std::max<long long>(atoiValue(ubatch), kMinimumMicroBatch), nCtx));
    } else {
        // By default a micro-batch holds an image's whole token budget, as long as the context is
        // at least that large.
        params.n_ubatch = std::min<std::uint32_t>(static_cast<std::uint32_t>(budget), nCtx);
    }
    // The maximum number of outputs of a micro-batch: every decode of this layer asks for one.
    long long outputs = 1;
    if (const char* value = setVariable("QUENLITH_OUTPUTS_MAX")) {
        // Negatives are raised to 0 before the unsigned cast, which would turn -1 into 4294967295.
        outputs = std::max<long long>(atoiValue(value), 0);
    }
    params.n_outputs_max = static_cast<std::uint32_t>(std::min<long long>(outputs, nCtx));
    // Counts below 1 leave the library's own thread defaults in place.
    if (nThreads >= 1) {
        params.n_threads = nThreads;
        params.n_threads_batch = nThreads;
    }
    // Flash attention, the setting given 1.
    params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
    params.offload_kqv = gpuActive;
    params.op_offload = gpuActive;
    return params;
}

llama_model* loadModel(const char* path, std::int32_t nGpuLayers) {
    llama_model_params params = llama_model_default_params();
    params.load_mode = LLAMA_LOAD_MODE_MMAP;
    params.n_gpu_layers = nGpuLayers;
    if (nGpuLayers == 0) {
        // Zero layers alone would still let the library pick GPU devices, so the list is narrowed
        // to the CPU. A null list leaves the choice to the library.
        params.devices = cpuOnlyDevices();
    }
    return llama_model_load_from_file(path, params);
}

} // namespace

LlmHandle* llm_load(const char* modelPath, const char* projectorPath, std::int32_t nGpuLayers, std::int32_t nCtx,
                    std::int32_t nThreads) {
    if (modelPath == nullptr || *modelPath == '\0') {
        return nullptr;
    }
    try {
        ensureBackendInited();
        std::int32_t activeLayers = nGpuLayers;
        llama_model* model = loadModel(modelPath, nGpuLayers);
        // Without requested GPU layers a second try would only repeat the same CPU load.
        if (model == nullptr && nGpuLayers != 0) {
            shimLog("[llm_shim] GPU model load failed; retrying on CPU\n");
            // From here on the context and the projector are set up for the CPU too; the handle
            // still records the requested count.
            activeLayers = 0;
            model = loadModel(modelPath, 0);
        }
        if (model == nullptr) {
            shimLog("[llm_shim] failed to load model\n");
            return nullptr;
        }
        const std::uint32_t contextSize = nCtx >= 1 ? static_cast<std::uint32_t>(nCtx) : kDefaultContext;
        const std::int32_t budget = imageTokenBudget();
        const llama_context_params params = contextParameters(contextSize, nThreads, budget, activeLayers > 0);
        llama_context* ctx = llama_init_from_model(model, params);
        if (ctx == nullptr) {
            shimLog("[llm_shim] failed to create context\n");
            // No handle owns the model yet, so it has to be released here.
            llama_model_free(model);
            return nullptr;
        }
        // With nothrow a failed allocation arrives as null, and the context and model can be
        // released on the spot.
        auto* handle = new (std::nothrow) LlmHandle;
        if (handle == nullptr) {
            llama_free(ctx);
            llama_model_free(model);
            return nullptr;
        }
        handle->model = model;
        handle->ctx = ctx;
        // Belongs to the model: it is not freed separately and is invalid once the model is gone.
        handle->vocab = llama_model_get_vocab(model);
        handle->n_batch = params.n_batch;
        handle->gpu_layers_requested = nGpuLayers;
        handle->gpu_layers_active = activeLayers;
        handle->image_token_budget = budget;
        handle->context_params = params;
        // A running decode stops as soon as a cancel is requested.
        llama_set_abort_callback(
            ctx,
            [](void* data) {
                // `data` is the handle itself, so the handle must outlive the context. Returning
                // true aborts the decode, which then reports a nonzero status.
                const auto* h = static_cast<const LlmHandle*>(data);
                return h != nullptr && h->cancel_requested.load(std::memory_order_relaxed);
            },
            handle);

        if (projectorPath != nullptr && *projectorPath != '\0') {
            mtmd_context_params vision = mtmd_context_params_default();
            vision.use_gpu = activeLayers > 0;
            vision.print_timings = false;
            vision.warmup = false;
            if (nThreads >= 1) {
                vision.n_threads = nThreads;
            }
            // Equal bounds ask for one fixed token count per image instead of a range.
            vision.image_min_tokens = budget;
            vision.image_max_tokens = budget;
            // With the defaults 768 + 2700 = 3468 fits 4096, while a budget of 2048 gives 4748 and
            // warns. Loading goes on either way.
            if (static_cast<long long>(budget) + 2700 > contextSize) {
                shimLog(fmt::format("[llm_shim] WARNING: image tokens ({}) + ~2700 text > n_ctx ({}); vision "
                                    "prefill may overflow the context\n",
                                    budget, contextSize));
            }
            silenceMtmdLogging();
            handle->mtmd = mtmd_init_from_file(projectorPath, model, vision);
            if (handle->mtmd == nullptr) {
                // The handle stays usable for text; llm_generate_browser fails requests that carry
                // an image.
                shimLog("[llm_shim] mmproj load failed (vision disabled)\n");
            }
        }
        return handle;
    } catch (...) {
        return nullptr;
    }
}

void llm_free(LlmHandle* handle) {
    if (handle == nullptr) {
        return;
    }
    // The chunk is a raw pointer that the handle's destructor would not free.
    clearImageSlot(*handle);
    handle->prefix_tokens = {};
    // The projector and context were created from the model, so both go before it. The handle goes
    // last because the abort callback points at it. No generation may be running.
    if (handle->mtmd != nullptr) {
        mtmd_free(handle->mtmd);
    }
    if (handle->ctx != nullptr) {
        llama_free(handle->ctx);
    }
    if (handle->model != nullptr) {
        llama_model_free(handle->model);
    }
    delete handle;
}

} // namespace quenlith::model::llama
