#pragma once

#include <optional>
#include <string_view>

namespace quenlith::update {

// The phases of the application's update manager, in this order.
enum class UpdateState { idle, checking, available, downloading, verifying, staged, applying, error };

std::string_view rawValue(UpdateState state);

} // namespace quenlith::update
