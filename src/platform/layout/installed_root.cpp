#include "platform/layout/installed_root.hpp"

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

// The update helper Guardian writes into a removal stage: "<prefix><uuid>/<name>", the UUID in lowercase.
constexpr std::string_view kRemovalStagePrefix = "/private/tmp/Quenlith-removal-";
constexpr std::string_view kStagedHelperName = "QuenlithUpdateHelper";

bool isLowercaseUUID(std::string_view text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The root before `suffix` (a path from "/"), when `path` ends with it; "/" when nothing is before it.
std::optional<std::filesystem::path> rootBefore(std::string_view path, std::string_view suffix) {
    if (!path.ends_with(suffix)) {
        return std::nullopt;
    }
    const std::string_view root = path.substr(0, path.size() - suffix.size());
    return std::filesystem::path(root.empty() ? std::string_view("/") : root);
}

std::optional<std::filesystem::path> rootOfRemovalStage(const std::filesystem::path& executable) {
    if (executable.filename() != kStagedHelperName) {
        return std::nullopt;
    }
    const auto stage = executable.parent_path();
    const std::string stageName = stage.filename().string();
    const std::string mappedPrefix = mapCanonicalPath(kRemovalStagePrefix);
    const auto slash = mappedPrefix.rfind('/');
    const std::string_view namePrefix = std::string_view(mappedPrefix).substr(slash + 1);
    if (!stageName.starts_with(namePrefix) || !isLowercaseUUID(std::string_view(stageName).substr(namePrefix.size()))) {
        return std::nullopt;
    }
    return rootBefore(stage.parent_path().string(), std::string_view(mappedPrefix).substr(0, slash));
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
    if (auto root = rootOfRemovalStage(executable)) {
        return *root;
    }
    return std::unexpected(path + " is not where the product installs a program");
}

} // namespace quenlith::platform::layout
