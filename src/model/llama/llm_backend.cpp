// Backend initialisation, the device list, diagnostics and the backend description.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <mtmd-helper.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "model/llama/llm_diagnostics.hpp"
#include "model/llama/llm_handle.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::model::llama {
namespace {

// Plain flags, as the layer's contract says: the first call must not race another.
bool g_backend_inited = false;
bool g_cpu_devices_scanned = false;
// Null-terminated device list: the second entry is never written and stays null as the end mark.
ggml_backend_dev_t g_cpu_only_devices[2] = {nullptr, nullptr};

platform::locks::CheckedMutex& writerMutex() {
    static platform::locks::CheckedMutex mutex;
    return mutex;
}

// The writer is allocated once and never destroyed, so lines logged during static destruction
// still find a live object.
DiagnosticWriter& installedWriter() {
    static DiagnosticWriter& writer = *new DiagnosticWriter();
    return writer;
}

// Given to both logging hooks to drop their lines; passing a null callback instead would bring
// back the libraries' default logging.
void discardLog(ggml_log_level, const char*, void*) {}

// The copy comes from malloc and includes the terminator, so it must be released with free and not
// delete. Returns null when the allocation fails.
char* copyText(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) {
        std::memcpy(out, text.c_str(), text.size() + 1);
    }
    return out;
}

} // namespace

// The swap happens under the lock that shimLog holds while writing, so once this returns the
// previous writer is no longer running and its captures may be torn down.
DiagnosticWriter setDiagnosticWriter(DiagnosticWriter writer) {
    platform::locks::LockGuard lock(writerMutex());
    DiagnosticWriter previous = std::move(installedWriter());
    installedWriter() = std::move(writer);
    return previous;
}

// The installed writer runs with the lock held, which keeps lines from interleaving. It must not
// call shimLog or setDiagnosticWriter itself, as both take the same lock.
void shimLog(std::string_view line) {
    platform::locks::LockGuard lock(writerMutex());
    if (installedWriter()) {
        installedWriter()(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void silenceMtmdLogging() {
    mtmd_helper_log_set(discardLog, nullptr);
}

void ensureBackendInited() {
    if (g_backend_inited) {
        return;
    }
    // Logging is silenced first so that whatever registration and initialisation print is dropped
    // too.
    llama_log_set(discardLog, nullptr);
    silenceMtmdLogging();
    // The CPU back end is compiled into ggml here (registering it again is harmless); there is no
    // Metal back end on this platform.
    ggml_backend_register(ggml_backend_cpu_reg());
    llama_backend_init();
    g_backend_inited = true;
}

// Finds the first CPU device and answers a list holding just that one, or null when there is none.
// The result is cached even when nothing was found, so the back ends must be registered before the
// first call; this function does not initialise them itself.
ggml_backend_dev_t* cpuOnlyDevices() {
    if (!g_cpu_devices_scanned) {
        for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
            ggml_backend_dev_t device = ggml_backend_dev_get(i);
            if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU) {
                g_cpu_only_devices[0] = device;
                break;
            }
        }
        g_cpu_devices_scanned = true;
    }
    return g_cpu_only_devices[0] != nullptr ? g_cpu_only_devices : nullptr;
}

// Counts devices of type GPU only; an integrated GPU or accelerator that ggml reports under
// another type is not included.
std::int32_t llm_gpu_device_count() {
    ensureBackendInited();
    std::int32_t count = 0;
    for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        if (ggml_backend_dev_type(ggml_backend_dev_get(i)) == GGML_BACKEND_DEVICE_TYPE_GPU) {
            ++count;
        }
    }
    return count;
}

// Describes where the model runs, judged from the handle's layer counts and the devices present.
// The caller owns the returned text, which is null if the copy could not be allocated.
char* llm_backend_info(const LlmHandle* handle) {
    const std::int32_t gpus = llm_gpu_device_count();
    std::string device = "unknown GPU";
    for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t candidate = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(candidate) != GGML_BACKEND_DEVICE_TYPE_GPU) {
            continue;
        }
        const char* description = ggml_backend_dev_description(candidate);
        const char* name = ggml_backend_dev_name(candidate);
        // Only the first GPU is described: its description if not empty, else its name, else the
        // "unknown GPU" set above.
        if (description != nullptr && *description != '\0') {
            device = description;
        } else if (name != nullptr) {
            device = name;
        }
        break;
    }
    std::string text;
    if (handle == nullptr) {
        text = "cpu (offload not requested)";
    } else if (gpus >= 1 && handle->gpu_layers_active >= 1) {
        text = fmt::format("gpu: {}", device);
    } else if (gpus >= 1 && handle->gpu_layers_requested >= 1) {
        // With one GPU, 20 layers requested and 0 active, this branch reports the fallback. The
        // same handle with no GPU reaches the last branch, and 0 requested with 0 active gives
        // "offload not requested" either way.
        text = fmt::format("cpu (GPU present [{}] but offload inactive \u2014 load fell back)", device);
    } else if (handle->gpu_layers_requested < 1) {
        text = "cpu (offload not requested)";
    } else {
        text = "cpu-only (no GPU device; offload requested but inactive)";
    }
    // The description lives in a 512-byte buffer.
    if (text.size() > 511) {
        // 511 bytes plus the terminator that copyText adds make 512.
        text.resize(511);
    }
    return copyText(text);
}

// A null handle gives the all-default state. A handle without a context leaves the two thread
// counts and the context and batch sizes at 0, while the remaining fields are still filled from
// the handle.
LlmHandleState llm_handle_state(const LlmHandle* handle) {
    LlmHandleState state;
    if (handle == nullptr) {
        return state;
    }
    if (handle->ctx != nullptr) {
        state.contextSize = llama_n_ctx(handle->ctx);
        state.batchSize = llama_n_batch(handle->ctx);
        state.microBatchSize = llama_n_ubatch(handle->ctx);
        state.threads = llama_n_threads(handle->ctx);
        state.batchThreads = llama_n_threads_batch(handle->ctx);
    }
    state.maximumOutputs = handle->context_params.n_outputs_max;
    state.imageTokenBudget = handle->image_token_budget;
    state.gpuLayersRequested = handle->gpu_layers_requested;
    state.gpuLayersActive = handle->gpu_layers_active;
    state.hasProjector = handle->mtmd != nullptr;
    state.prefixValid = handle->prefix_valid;
    state.prefixMode = handle->prefix_mode;
    state.prefixCount = static_cast<std::int32_t>(handle->prefix_tokens.size());
    state.imageKey = handle->image_key;
    state.imageEncoderRuns = handle->image_encoder_runs;
    return state;
}

} // namespace quenlith::model::llama
