#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlith::model {

// The model pack's files, as installed in the per-user models folder.
namespace ModelCatalog {

inline constexpr std::string_view visionModelFile = "Qwen3VL-4B-Instruct-Q4_K_M.gguf";
inline constexpr std::string_view visionMmprojFile = "mmproj-Qwen3VL-4B-Instruct-F16.gguf";
// The model name shown to the user.
inline constexpr std::string_view visionDisplay = "Qwen3-VL-4B Q4";
// Kept with the pack's description; no operation reads it.
inline constexpr std::int32_t visionChatFormat = 1;

// The full path of `fileName` in `modelsDirectory`, or no value when nothing exists there.
std::optional<std::string> resolve(std::string_view fileName, const std::string& modelsDirectory);

} // namespace ModelCatalog
} // namespace quenlith::model
