// The stored "session_history" list comes from a file the user can edit. Any input either is refused
// or decodes to a list that is no longer than the limit, whose entries hold exactly the four keys with
// valid settings, and whose canonical bytes decode again to the same list.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session/session_manager.hpp"
#include "storage/quenlith_strict_json.hpp"

using quenlith::session::SessionManager;
using quenlith::storage::QuenlithStrictJSON;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto history = SessionManager::decodedSessionHistory(bytes);
    if (!history) {
        return 0;
    }
    if (!history->is_array() || history->size() > SessionManager::maximumHistoryEntries) {
        std::abort();
    }
    for (const auto& entry : *history) {
        if (entry.size() != 4 || !SessionManager::validHistorySettings(entry.at("settings")) ||
            !SessionManager::settingsEqual(entry.at("settings"), entry.at("settings"))) {
            std::abort();
        }
        (void)SessionManager::labelForSettings(entry.at("settings"));
    }
    const auto canonical = QuenlithStrictJSON::canonicalData(*history);
    if (!canonical || SessionManager::decodedSessionHistory(*canonical) != history) {
        std::abort();
    }
    return 0;
}
