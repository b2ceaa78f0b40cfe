#pragma once

#include <filesystem>
#include <string>

namespace quenlith::testing {

// The generated model pack: a tiny random-weight text model and vision projector under the file
// names the model catalogue looks for. Random weights answer differently on different processors,
// so tests assert the shape of an answer (its grammar, the same answer twice), never a label.
std::filesystem::path modelFixtureDirectory();
std::filesystem::path fixtureModelPath();
std::filesystem::path fixtureProjectorPath();

// An uncompressed 24-bit BMP of `width` x `height` pixels whose pattern depends on `seed`: encoded
// image bytes as a browser screenshot would arrive.
std::string fixtureImage(int width, int height, int seed = 0);

} // namespace quenlith::testing
