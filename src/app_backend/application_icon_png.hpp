#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/layout/layout.hpp"

namespace quenlith::app {

// The icon of the installed application `name` (found as findAppBundle finds it) drawn into a px by px
// picture with alpha and encoded as PNG: a bundle's "CFBundleIconFile" from its resources, or a
// desktop entry's Icon=. Drawn again on each call, on the calling thread. No value for an empty or
// unknown name, an application without an icon, or a picture that cannot be read.
std::optional<std::string> appIconPNG(const platform::layout::Layout& layout, uid_t uid, std::string_view name,
                                      int px = 96);

// The picture file at `path` scaled to px by px (the whole picture, its proportions not kept), with an
// alpha channel, as PNG bytes.
std::optional<std::string> renderIconPNG(const std::filesystem::path& path, int px);

} // namespace quenlith::app
