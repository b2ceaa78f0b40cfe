#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quenlith::clients {

// Has Guardian write root's execute-only copy of the installed update helper into the removal stage
// named by its canonical path: nothing, or why not, as a line for the user.
using RemovalHelperStager = std::function<std::expected<void, std::string>(std::string_view canonicalStage)>;

} // namespace quenlith::clients
