#include "platform/layout/installed_root.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/layout/layout.hpp"

namespace quenlith::platform::layout {
namespace {

// The programs a user runs from the product, at their canonical places.
constexpr std::array<std::string_view, 5> kInstalledPrograms{
    "/Applications/Quenlith.app/Contents/MacOS/Quenlith",
    "/Applications/Quenlith.app/Contents/Helpers/QuenlithNativeHost",
    "/Applications/Quenlith.app/Contents/Library/LaunchServices/QuenlithUpdateHelper",
    "/Applications/Quenlith.app/Contents/Helpers/QuenlithRuntime.app/Contents/MacOS/QuenlithRuntime",
    "/Library/Application Support/Quenlith Runtime/QuenlithRuntime.app/Contents/MacOS/QuenlithRuntime",
};

// A user's uid in decimal, as the folder of that user's update helper copy is named.
bool isDecimalUID(std::string_view text) {
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text.front() == '0')) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The root before `suffix` (a path from "/"), when `path` ends with it; "/" when nothing is before it.
std::optional<std::filesystem::path> rootBefore(std::string_view path, std::string_view suffix) {
    if (!path.ends_with(suffix)) {
        return std::nullopt;
    }
    const std::string_view root = path.substr(0, path.size() - suffix.size());
    return std::filesystem::path(root.empty() ? std::string_view("/") : root);
}

std::optional<std::filesystem::path> rootOfRemovalHelperCopy(const std::filesystem::path& executable) {
    if (executable.filename() != removalHelperCopyName) {
        return std::nullopt;
    }
    const auto folder = executable.parent_path();
    if (!isDecimalUID(folder.filename().string())) {
        return std::nullopt;
    }
    return rootBefore(folder.parent_path().string(), mapCanonicalPath(removalHelperCopies));
}

} // namespace

std::expected<std::filesystem::path, std::string> rootOfInstalledProgram(const std::filesystem::path& executable) {
    const std::string path = executable.string();
    if (!executable.is_absolute() || !executable.has_filename() || executable.lexically_normal().native() != path) {
        return std::unexpected("not a plain absolute path: " + path);
    }
    for (const auto canonical : kInstalledPrograms) {
        if (auto root = rootBefore(path, mapCanonicalPath(canonical))) {
            return *root;
        }
    }
    if (auto root = rootOfRemovalHelperCopy(executable)) {
        return *root;
    }
    return std::unexpected(path + " is not where the product installs a program");
}

} // namespace quenlith::platform::layout
