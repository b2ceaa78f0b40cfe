#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlith::platform::workspace {

// The keys of a desktop entry file's "[Desktop Entry]" group that tell an installed application.
struct DesktopEntry {
    std::string type;       // "Type"
    std::string name;       // "Name" (unlocalised)
    std::string exec;       // "Exec", string escapes already undone
    bool hidden = false;    // "Hidden=true": the entry counts as deleted
    bool noDisplay = false; // "NoDisplay=true": installed, but not shown in menus
    std::string icon;       // "Icon": an absolute file, or a name in the icon theme folders
    friend bool operator==(const DesktopEntry&, const DesktopEntry&) = default;
};

// Reads the "[Desktop Entry]" group; no value when the file has none. Keys of other groups and
// localised keys ("Name[de]") are ignored; the first occurrence of a key counts.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text);

// The program of an "Exec" value: its first argument, unquoted ("\"/opt/My App/app\" %U" gives
// "/opt/My App/app"). No value for an empty value or an unterminated quote.
std::optional<std::string> desktopEntryProgram(std::string_view exec);

} // namespace quenlith::platform::workspace
