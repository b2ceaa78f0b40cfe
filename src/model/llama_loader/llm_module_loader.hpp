#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "model/llama/llm_functions.hpp"

namespace quenlith::model::llama {

// Where a program finds the llama layer's module: "Contents/Frameworks/libquenlith-llm.so" of the
// bundle it runs from, found from the running image's own path (the kernel's /proc/self/exe, resolved),
// never from the environment. `executable` is that path.
std::filesystem::path llmModulePath(const std::filesystem::path& executable);

// The table of the module at `modulePath` (an absolute path), mapped once for the process's life; why
// it could not be had otherwise.
std::expected<LlmFunctions, std::string> loadLlmModule(const std::filesystem::path& modulePath);

// The llama layer of this program: the module of its own bundle. When it cannot be mapped, a table
// whose loads fail (no model is then ever loaded, and the engine says so) and whose other functions
// answer as for no model.
LlmFunctions llmModuleFunctions();

} // namespace quenlith::model::llama
