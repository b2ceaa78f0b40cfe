/*
 * Turns a download state into its status word by searching one table of pairs.
 */
#include "model/download/model_download_state.hpp"

#include <array>
#include <utility>

namespace quenlith::model {
namespace {

// A new enumerator needs a row here and a larger array size; without the row it reads as "idle".
constexpr std::array<std::pair<ModelDownloadState, std::string_view>, 5> kRawValues{{
    {ModelDownloadState::idle, "idle"},
    {ModelDownloadState::downloading, "downloading"},
    {ModelDownloadState::verifying, "verifying"},
    {ModelDownloadState::ready, "ready"},
    {ModelDownloadState::error, "error"},
}};

} // namespace

std::string_view rawValue(ModelDownloadState state) {
    for (const auto& [value, raw] : kRawValues) {
        if (value == state) {
            return raw;
        }
    }
    return "idle";
}

} // namespace quenlith::model
