/*
 * Maps the llama layer's shared module at run time and turns its exported table into function
 * pointers for the engine. The running program's path leads to the module's path, and the module's
 * table is checked for its version before the pointers are copied out. When the path cannot be
 * read or the module cannot be used, the reason goes to stderr and a table of inert functions
 * takes its place, so the engine needs no separate case for a missing module.
 */
#include "model/llama_loader/llm_module_loader.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <system_error>

#include "model/llama/llm_module_table.hpp"

namespace quenlith::model::llama {
namespace {

LlmFunctions fromTable(const LlmModuleTable& t) {
    // A function added to the table needs a line here and one in unavailable(): the compiler does
    // not report a forgotten assignment.
    LlmFunctions f;
    f.load = t.load;
    f.free = t.free;
    f.generate = t.generate;
    f.generateBrowser = t.generateBrowser;
    f.stringFree = t.stringFree;
    f.promptTooLong = t.promptTooLong;
    f.hasVision = t.hasVision;
    f.nLayers = t.nLayers;
    f.gpuDeviceCount = t.gpuDeviceCount;
    f.backendInfo = t.backendInfo;
    f.setThreads = t.setThreads;
    f.cancel = t.cancel;
    f.resetCancel = t.resetCancel;
    f.isCancelled = t.isCancelled;
    f.invalidateImageComputation = t.invalidateImageComputation;
    f.clearImageComputation = t.clearImageComputation;
    return f;
}

// No module: nothing loads, and everything else answers as for no model.
LlmFunctions unavailable() {
    LlmFunctions f;
    // The null handle makes the engine record a failed load and stop before it calls anything that
    // needs a model.
    f.load = [](const char*, const char*, std::int32_t, std::int32_t, std::int32_t) -> LlmHandle* { return nullptr; };
    f.free = [](LlmHandle*) {};
    f.generate = [](LlmHandle*, const char*, const char*, const std::uint8_t*, std::size_t, std::int32_t, const char*,
                    const char*, float) -> char* { return nullptr; };
    f.generateBrowser = [](LlmHandle*, const char*, const char*, const std::uint8_t*, std::size_t, std::int32_t,
                           const char*, const char*, float, const char*) -> char* { return nullptr; };
    f.stringFree = [](char*) {};
    f.promptTooLong = [](const LlmHandle*) { return false; };
    f.hasVision = [](const LlmHandle*) { return false; };
    f.nLayers = [](const LlmHandle*) { return std::int32_t{0}; };
    f.gpuDeviceCount = [] { return std::int32_t{0}; };
    f.backendInfo = [](const LlmHandle*) -> char* { return nullptr; };
    f.setThreads = [](LlmHandle*, std::int32_t) {};
    f.cancel = [](LlmHandle*) {};
    f.resetCancel = [](LlmHandle*) {};
    f.isCancelled = [](const LlmHandle*) { return false; };
    f.invalidateImageComputation = [](LlmHandle*) {};
    f.clearImageComputation = [](LlmHandle*) {};
    return f;
}

} // namespace

std::filesystem::path llmModulePath(const std::filesystem::path& executable) {
    // Drops the program's name and then its directory: "/x/Contents/bin/app" gives
    // "/x/Contents/Frameworks/" plus the module's file name.
    return executable.parent_path().parent_path() / "Frameworks" / llmModuleFileName;
}

std::expected<LlmFunctions, std::string> loadLlmModule(const std::filesystem::path& modulePath) {
    // dlopen would look up a bare name in the library search path and a relative one from the
    // working directory, so both are refused first.
    if (!modulePath.is_absolute()) {
        return std::unexpected("the module's path is not absolute: " + modulePath.string());
    }
    // Never closed: the functions handed out stay valid for the process's life.
    void* handle = ::dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    // With RTLD_NOW an unresolved function fails the mapping here, not a later call in
    // mid-generation.
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return std::unexpected(why != nullptr ? std::string(why) : "cannot map " + modulePath.string());
    }
    using Entry = const LlmModuleTable* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, llmModuleEntryName));
    if (entry == nullptr) {
        return std::unexpected(modulePath.string() + " has no " + llmModuleEntryName);
    }
    const LlmModuleTable* table = entry();
    // The version is compared before a pointer is read, because another version may lay its fields
    // out differently.
    if (table == nullptr || table->version != llmModuleTableVersion) {
        return std::unexpected(modulePath.string() + " is of another version");
    }
    return fromTable(*table);
}

LlmFunctions llmModuleFunctions() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        std::fprintf(stderr, "llama: cannot read this program's path: %s\n", error.message().c_str());
        return unavailable();
    }
    auto loaded = loadLlmModule(llmModulePath(executable));
    if (!loaded) {
        std::fprintf(stderr, "llama: %s\n", loaded.error().c_str());
        return unavailable();
    }
    return std::move(*loaded);
}

} // namespace quenlith::model::llama
