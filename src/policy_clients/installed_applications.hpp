#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/layout/layout.hpp"

namespace quenlith::clients {

// An application found by its name: one of our bundles, or an installed desktop entry.
struct InstalledApplication {
    enum class Kind { bundle, desktopEntry };
    Kind kind = Kind::bundle;
    std::filesystem::path path;           // the "<name>.app" folder, or the desktop entry file
    std::string identifier;               // a desktop entry's file ID; empty for a bundle
    std::filesystem::path mainExecutable; // a desktop entry's resolved Exec= program; empty for a bundle
    friend bool operator==(const InstalledApplication&, const InstalledApplication&) = default;
};

// Whether `name` may name an application at all: not empty, no "/" and no NUL, not starting with ".".
// A name is joined into a path, so anything else could reach outside the search folders.
bool isApplicationName(std::string_view name);

// The application named `name` (without ".app"), for the user `uid`: in the first search folder, a
// directory "<name>.app" (not a link to one); else the first application desktop entry of the other
// search folders whose Name= or file ID equals `name` (QuenlithConfig::appSearchPaths). No value for
// an unknown or unsafe name.
std::optional<InstalledApplication> findAppBundle(const platform::layout::Layout& layout, uid_t uid,
                                                  std::string_view name);

// The names of the installed applications: every "<name>.app" directory of the first search folder
// (the suffix compared case-sensitively) and the Name= of every application desktop entry that is
// shown in menus (NoDisplay left out); each once, in bytewise order. Only names findAppBundle accepts,
// and only UTF-8 ones: an entry whose name is not is left out with a log line.
std::vector<std::string> installedApps(const platform::layout::Layout& layout, uid_t uid);

} // namespace quenlith::clients
