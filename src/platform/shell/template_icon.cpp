/*
 * Reduces a colour icon to a white mask of the same size, working pixel by pixel.
 */
#include "platform/shell/template_icon.hpp"

#include <cmath>

namespace quenlith::platform::shell {

RGBAImage templateIcon(const RGBAImage& source, double threshold) {
    RGBAImage out{source.width, source.height, std::vector<std::uint8_t>(source.pixels.size(), 0)};
    // Trailing bytes short of a whole pixel stay 0.
    for (std::size_t i = 0; i + 3 < source.pixels.size(); i += 4) {
        const double alpha = source.pixels[i + 3] / 255.0;
        // With threshold 0.62, a channel of 200 gives 1 at alpha 255 (0.784) but 0 at alpha 200
        // (0.615).
        const auto bit = [&](std::size_t channel) { return source.pixels[i + channel] / 255.0 * alpha > threshold ? 1.0 : 0.0; };
        const double luminance = 0.2126 * bit(0) + 0.7152 * bit(1) + 0.0722 * bit(2);
        out.pixels[i] = 255;
        out.pixels[i + 1] = 255;
        out.pixels[i + 2] = 255;
        out.pixels[i + 3] = static_cast<std::uint8_t>(std::lround(luminance * 255.0));
    }
    return out;
}

} // namespace quenlith::platform::shell
