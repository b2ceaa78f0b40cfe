// The one symbol the shared module "libquenlith-llm.so" exports: the llama layer's table.
#include "model/llama/llm_module_table.hpp"

namespace {

using namespace quenlith::model::llama;

const LlmModuleTable table{
    llmModuleTableVersion,
    llm_load,
    llm_free,
    llm_generate,
    llm_generate_browser,
    llm_string_free,
    llm_prompt_too_long,
    llm_has_vision,
    llm_n_layers,
    llm_gpu_device_count,
    llm_backend_info,
    llm_set_threads,
    llm_cancel,
    llm_reset_cancel,
    llm_is_cancelled,
    llm_invalidate_image_computation,
    llm_clear_image_computation,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const LlmModuleTable* quenlith_llm_module_table() { return &table; }
