#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quenlith::model {

// A whole decimal integer with an optional sign ("+5", "-3", "42"); no value for anything else,
// including an empty text, blanks and values beyond 64 bits.
std::optional<std::int64_t> strictDecimal(std::string_view text);

// QUENLITH_NGL: a value of 1 or more asks for every layer on the GPU (share 100), any other integer
// for the floor share (40); unset, empty or not an integer leaves 100.
int gpuPercentFromEnvironment(std::optional<std::string_view> value);

// QUENLITH_LLM_THREADS: a positive integer within 32 bits; 0 (the library's default) otherwise.
std::int32_t threadsFromEnvironment(std::optional<std::string_view> value);

// QUENLITH_IMG_TOKENS as the wrapper reads it: the integer clamped to 64...2048, or 768 when unset,
// empty or not an integer.
std::int32_t imageTokenBudgetFromEnvironment(std::optional<std::string_view> value);

// The context the model is loaded with: the image budget plus 28672 tokens, rounded up to 256.
std::int32_t contextSizeForImageBudget(std::int32_t budget);

// GPU layers for a share: 999 (all) from 100, 0 below 1, otherwise the share of `layers` rounded
// half away from zero, with 36 layers assumed before the first load.
std::int32_t gpuLayersForPercent(int percent, int layers);

} // namespace quenlith::model
