#pragma once

#include <cstdint>
#include <vector>

namespace quenlith::platform::shell {

// Straight (not premultiplied) RGBA pixels, row after row, 4 bytes a pixel.
struct RGBAImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    friend bool operator==(const RGBAImage&, const RGBAImage&) = default;
};

inline constexpr double kTemplateThreshold = 0.62;
inline constexpr int kStatusIconSize = 18;

// The menu-bar template of an icon: each colour channel of the premultiplied pixel becomes 1 above
// `threshold` and 0 otherwise; then the mask turns into alpha: a white pixel whose alpha is the
// luminance of the thresholded colour (0.2126 R + 0.7152 G + 0.0722 B). Transparent pixels stay
// transparent.
RGBAImage templateIcon(const RGBAImage& source, double threshold = kTemplateThreshold);

} // namespace quenlith::platform::shell
