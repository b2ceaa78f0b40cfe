#pragma once

#include <filesystem>
#include <optional>

#include "platform/layout/layout.hpp"

namespace quenlith::testing {

// A fresh folder that stands in for QUENLITH_ROOT during one test; removed with everything in it.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }
    platform::layout::Layout layout() const { return platform::layout::Layout(path_); }

private:
    std::filesystem::path path_;
};

// ../shared/testdata/<relative> next to the project, or no value when that folder is absent (tests
// then skip with a message saying so).
std::optional<std::filesystem::path> sharedTestData(const std::filesystem::path& relative);

} // namespace quenlith::testing
