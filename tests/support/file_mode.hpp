#pragma once

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace quenlith::testing {

// The mode of `path` itself (a link's own, not its target's); a path that is not there fails the test.
inline mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

} // namespace quenlith::testing
