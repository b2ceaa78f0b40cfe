#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "update_helper/apply_failure.hpp"

namespace quenlith::update_helper {

// The names in the folder at `folder` (opened without following a link at it), sorted; a listing
// error in its platform description.
HelperResult<std::vector<std::string>> sortedNames(const std::filesystem::path& folder);

} // namespace quenlith::update_helper
