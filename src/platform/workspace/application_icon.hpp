#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/layout/layout.hpp"

namespace quenlith::platform::workspace {

// The icon of an installed application, as a file a picture loader reads. A desktop entry's Icon= is
// either an absolute file (put under the Layout's root unless it already lies there) or a name looked up
// in the "hicolor" icon theme and then in "/usr/share/pixmaps", the user's own icon folder first.

// The folders that hold icon themes, in the order they are searched: "~/.local/share/icons" of `uid`
// (users from uid 500 on), "/usr/local/share/icons", "/usr/share/icons".
std::vector<std::filesystem::path> iconThemeFolders(const layout::Layout& layout, uid_t uid);

// The file of an Icon= value. A theme name prefers the smallest fixed size of at least `px` pixels,
// then the scalable picture, then the largest smaller size; within one size "png" before "svg" before
// "xpm". A name with a "/" that is not absolute, or with "..", names nothing. No value when no regular
// file is found.
std::optional<std::filesystem::path> iconFile(const layout::Layout& layout, uid_t uid, std::string_view icon, int px);

// The icon file of the desktop entry at `entryPath` (its "[Desktop Entry]" group's Icon=).
std::optional<std::filesystem::path> desktopEntryIcon(const layout::Layout& layout, uid_t uid,
                                                      const std::filesystem::path& entryPath, int px);

} // namespace quenlith::platform::workspace
