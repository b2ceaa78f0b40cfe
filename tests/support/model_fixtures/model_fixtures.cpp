/*
 * Names the model files a test loads and builds BMP images in memory. The paths are only joined,
 * never checked, so a missing file shows up when it is opened.
 */
#include "support/model_fixtures/model_fixtures.hpp"

#include <cstdint>

namespace quenlith::testing {

std::filesystem::path modelFixtureDirectory() {
    return QUENLITH_MODEL_FIXTURE_DIR;
}

std::filesystem::path fixtureModelPath() {
    return modelFixtureDirectory() / "Qwen3VL-4B-Instruct-Q4_K_M.gguf";
}

std::filesystem::path fixtureProjectorPath() {
    return modelFixtureDirectory() / "mmproj-Qwen3VL-4B-Instruct-F16.gguf";
}

std::string fixtureImage(int width, int height, int seed) {
    // BMP rows are padded to a multiple of four bytes: width 5 needs 15, and (15 + 3) & ~3 gives
    // 16. The padding stays zero.
    const int row = (width * 3 + 3) & ~3;
    const int size = 54 + row * height;
    std::string bmp(static_cast<std::size_t>(size), '\0');
    // Writes low byte first, as BMP requires, whatever the processor's byte order.
    auto put32 = [&bmp](int offset, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            bmp[static_cast<std::size_t>(offset + i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(2, static_cast<std::uint32_t>(size));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<std::uint32_t>(width));
    // A positive height means rows run bottom-up, so y = 0 is the lowest row.
    put32(22, static_cast<std::uint32_t>(height));
    bmp[26] = 1;
    bmp[28] = 24;
    put32(34, static_cast<std::uint32_t>(row * height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t at = static_cast<std::size_t>(54 + y * row + x * 3);
            bmp[at] = static_cast<char>((x * 7 + seed * 31) & 0xFF);
            bmp[at + 1] = static_cast<char>((y * 5 + seed * 17) & 0xFF);
            bmp[at + 2] = static_cast<char>(((x ^ y) + seed * 11) & 0xFF);
        }
    }
    return bmp;
}

} // namespace quenlith::testing
