/*
 * Turns an update state into its text by indexing a fixed table.
 */
#include "update/update_state.hpp"

#include <array>

namespace quenlith::update {
namespace {

// Must keep the order of the enum, whose values are the indexes.
constexpr std::array<std::string_view, 8> kRawValues{"idle",      "checking",  "available", "downloading",
                                                     "verifying", "staged",    "applying",  "error"};

} // namespace

std::string_view rawValue(UpdateState state) { return kRawValues[static_cast<std::size_t>(state)]; }

} // namespace quenlith::update
