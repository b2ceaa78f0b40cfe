/*
 * Feeds a row of one-pixel cases through templateIcon() and checks that the result is white
 * throughout, with the picture carried by the alpha channel.
 */
#include <gtest/gtest.h>

#include "platform/shell/template_icon.hpp"

namespace quenlith::application::test {
namespace {

using platform::shell::RGBAImage;

TEST(TemplateIcon, ThresholdThenMaskToAlpha) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 4> source;
        std::uint8_t alpha; // of the white result
    };
    // The expected values pin the order of the steps: colour times alpha, then the 0.62 cut on
    // each channel, then the weighted sum. Pure red keeps a full red channel and gives 0.2126 *
    // 255 = 54; a cut after the sum would give 0. White at alpha 200 is 0.78, passes the cut and
    // ends at 255, not at 200.
    const std::vector<Case> cases = {
        {"white", {255, 255, 255, 255}, 255},
        {"black", {0, 0, 0, 255}, 0},
        {"just above 0.62 grey", {159, 159, 159, 255}, 255}, // 0.6235
        {"just below 0.62 grey", {158, 158, 158, 255}, 0},   // 0.6196
        {"pure red", {255, 0, 0, 255}, 54},                  // 0.2126
        {"pure green", {0, 255, 0, 255}, 182},               // 0.7152
        {"pure blue", {0, 0, 255, 255}, 18},                 // 0.0722
        {"transparent white", {255, 255, 255, 0}, 0},
        {"half transparent white", {255, 255, 255, 128}, 0}, // premultiplied 0.50
        {"mostly opaque white", {255, 255, 255, 200}, 255},  // premultiplied 0.78
    };
    // One row with a pixel of four bytes per case, so case i is found at i * 4 in the result.
    RGBAImage source{static_cast<int>(cases.size()), 1, {}};
    for (const auto& c : cases) {
        source.pixels.insert(source.pixels.end(), c.source.begin(), c.source.end());
    }
    const RGBAImage result = platform::shell::templateIcon(source);
    ASSERT_EQ(result.width, source.width);
    ASSERT_EQ(result.pixels.size(), source.pixels.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(result.pixels[i * 4], 255);
        EXPECT_EQ(result.pixels[i * 4 + 1], 255);
        EXPECT_EQ(result.pixels[i * 4 + 2], 255);
        EXPECT_EQ(result.pixels[i * 4 + 3], cases[i].alpha);
    }
}

} // namespace
} // namespace quenlith::application::test
