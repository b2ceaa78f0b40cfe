#pragma once

#include <filesystem>

namespace quenlith::testing {

// A program that runs as another user must not run from the build folder, which may be private (a
// checkout in a home folder of mode 0700, and the test command makes it so): this is a copy of
// `program` in `folder`, made on first use, that every user may read and run. The folders are made
// 0755; the caller sees that the folders above `folder` let that user through.
std::filesystem::path runnableCopy(const std::filesystem::path& program, const std::filesystem::path& folder);

// The same, of mode 0711 (root's, as the tests run as root): how the product installs the programs its
// users run, which start only from such a file (exec makes them non-dumpable; from a file its user may
// read, a program of the product ends at once).
std::filesystem::path executeOnlyCopy(const std::filesystem::path& program, const std::filesystem::path& folder);

} // namespace quenlith::testing
