#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quenlith::platform::launchservices {

// What a desktop needs to list an application: its name, the program it starts and, when the bundle
// has one, its icon file.
struct ApplicationEntry {
    std::string identifier;              // the bundle identifier; the entry's file is "<identifier>.desktop"
    std::string name;
    std::filesystem::path executable;    // absolute
    std::optional<std::filesystem::path> icon; // absolute
    friend bool operator==(const ApplicationEntry&, const ApplicationEntry&) = default;
};

// The XDG desktop entry of `entry`:
//   [Desktop Entry]
//   Type=Application
//   Name=<name>
//   Exec=<executable, quoted when it holds a reserved character>
//   TryExec=<executable>
//   Icon=<icon>            (only with an icon)
// TryExec makes desktops hide the entry once the program is gone. Values are escaped as the desktop
// entry format asks; names and paths with control characters have no entry (no value).
std::optional<std::string> desktopEntryText(const ApplicationEntry& entry);

// The Exec= form of one program path: bare, or in double quotes with '"', '`', '$' and '\' escaped
// when it holds a space or another reserved character; '%' doubled; then the value's own escaping of
// '\'. No value for a path with control characters.
std::optional<std::string> execArgument(std::string_view path);

// A desktop file name stem: letters, digits, '.', '-' and '_', 1 to 250 characters, not starting
// with '.'.
bool isDesktopIdentifier(std::string_view identifier);

} // namespace quenlith::platform::launchservices
