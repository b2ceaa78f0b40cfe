/*
 * Copies the file through a binary stream buffer, so newlines and zero bytes arrive unchanged.
 */
#include "support/text_file.hpp"

#include <fstream>
#include <sstream>

namespace quenlith::testing {

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace quenlith::testing
