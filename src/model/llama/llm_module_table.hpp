#pragma once

#include <cstddef>
#include <cstdint>

#include "model/llama/llm_runtime.hpp"

namespace quenlith::model::llama {

// The llama layer as the shared module "libquenlith-llm.so" hands it over: plain function pointers,
// one per function of llm_runtime.hpp, behind one C entry point. The programs map the module by an
// absolute path at run time instead of naming llama.cpp's libraries to the loader: they start with a
// set-group-ID bit, and under that secure mode the loader ignores "$ORIGIN" in a program's run path
// and every variable that would point it elsewhere. Inside the module, "$ORIGIN" finds the libraries
// beside it, which the loader keeps for a library.
struct LlmModuleTable {
    std::uint32_t version;
    LlmHandle* (*load)(const char*, const char*, std::int32_t, std::int32_t, std::int32_t);
    void (*free)(LlmHandle*);
    char* (*generate)(LlmHandle*, const char*, const char*, const std::uint8_t*, std::size_t, std::int32_t,
                      const char*, const char*, float);
    char* (*generateBrowser)(LlmHandle*, const char*, const char*, const std::uint8_t*, std::size_t, std::int32_t,
                             const char*, const char*, float, const char*);
    void (*stringFree)(char*);
    bool (*promptTooLong)(const LlmHandle*);
    bool (*hasVision)(const LlmHandle*);
    std::int32_t (*nLayers)(const LlmHandle*);
    std::int32_t (*gpuDeviceCount)();
    char* (*backendInfo)(const LlmHandle*);
    void (*setThreads)(LlmHandle*, std::int32_t);
    void (*cancel)(LlmHandle*);
    void (*resetCancel)(LlmHandle*);
    bool (*isCancelled)(const LlmHandle*);
    void (*invalidateImageComputation)(LlmHandle*);
    void (*clearImageComputation)(LlmHandle*);
};

inline constexpr std::uint32_t llmModuleTableVersion = 1;
// The module's file name in the bundle's Contents/Frameworks, and its one exported symbol:
// `const LlmModuleTable* quenlith_llm_module_table(void)`.
inline constexpr const char* llmModuleFileName = "libquenlith-llm.so";
inline constexpr const char* llmModuleEntryName = "quenlith_llm_module_table";

} // namespace quenlith::model::llama
