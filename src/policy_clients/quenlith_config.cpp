/*
 * Builds the ordered folder list for finding applications, with the product's folder ahead of the
 * desktop-entry folders, and holds one fixed set of names.
 */
#include "policy_clients/quenlith_config.hpp"

#include "platform/workspace/desktop_applications.hpp"

namespace quenlith::clients::QuenlithConfig {

std::vector<std::filesystem::path> appSearchPaths(const platform::layout::Layout& layout, uid_t uid) {
    std::vector<std::filesystem::path> paths{layout.resolve("/Applications")};
    for (auto& folder : platform::workspace::applicationFolders(layout, uid)) {
        paths.push_back(std::move(folder));
    }
    return paths;
}

const std::set<std::string>& systemAlwaysAllowed() {
    // Allocated on first use and never freed, so the returned reference stays valid even for code
    // that runs during static destruction at exit.
    static const std::set<std::string>& names = *new std::set<std::string>{
        "finder",          "systemuiserver",    "loginwindow", "dock",    "control center",
        "notification center", "spotlight",     "airplayuiagent", "textinputmenuagent", "quicklookuiservice",
        "universal control", "siri",            "activity monitor", "system settings", "system preferences",
    };
    return names;
}

} // namespace quenlith::clients::QuenlithConfig
