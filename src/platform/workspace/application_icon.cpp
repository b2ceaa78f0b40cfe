/*
 * Finds the image file for an application's icon. desktopEntryIcon reads a desktop entry and
 * passes its icon value to iconFile, which takes an absolute path directly or searches the theme
 * folders by name and then the pixmaps folder. The first regular file found wins, so the order of
 * folders, sizes and extensions decides the result.
 */
#include "platform/workspace/application_icon.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <string>

#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "platform/workspace/desktop_applications.hpp"
#include "platform/workspace/desktop_entry.hpp"
#include "platform/workspace/regular_file.hpp"

namespace quenlith::platform::workspace {
namespace {

// The fixed sizes of the "hicolor" theme's folders, smallest first.
constexpr std::array<int, 14> kThemeSizes = {16, 22, 24, 32, 36, 48, 64, 72, 96, 128, 192, 256, 384, 512};
constexpr std::array<std::string_view, 3> kExtensions = {".png", ".svg", ".xpm"};

std::optional<std::filesystem::path> withExtension(const std::filesystem::path& stem) {
    for (const auto extension : kExtensions) {
        auto candidate = stem;
        // Appends rather than replaces, so a dotted name such as "org.example.App" keeps its last
        // part and becomes "org.example.App.png".
        candidate += std::string(extension);
        if (isRegularFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// The theme's size folders in the order of preference for `px`.
std::vector<std::string> sizeFolders(int px) {
    std::vector<std::string> larger, smaller;
    for (const int size : kThemeSizes) {
        (size >= px ? larger : smaller).push_back(std::to_string(size) + "x" + std::to_string(size));
    }
    std::vector<std::string> order = std::move(larger);
    order.push_back("scalable");
    // Reversed so that the nearest smaller size comes first: for 48 the order is 48, 64 up to 512,
    // scalable, then 36, 32, 24, 22, 16.
    order.insert(order.end(), smaller.rbegin(), smaller.rend());
    return order;
}

} // namespace

std::vector<std::filesystem::path> iconThemeFolders(const layout::Layout& layout, uid_t uid) {
    std::vector<std::filesystem::path> folders;
    // The home folder goes first, so a user's own icon overrides a system one; lower uids get the
    // system folders alone.
    if (uid >= 500) {
        if (const auto home = layout.homeOf(uid)) {
            folders.push_back(*home / ".local/share/icons");
        }
    }
    folders.push_back(layout.resolve("/usr/local/share/icons"));
    folders.push_back(layout.resolve("/usr/share/icons"));
    return folders;
}

std::optional<std::filesystem::path> iconFile(const layout::Layout& layout, uid_t uid, std::string_view icon, int px) {
    // Refuses ".." anywhere, even inside a name such as "a..b", because the text is joined to
    // folder paths below.
    if (icon.empty() || icon.find('\0') != std::string_view::npos || icon.find("..") != std::string_view::npos) {
        return std::nullopt;
    }
    if (icon.find('/') != std::string_view::npos) {
        if (icon.front() != '/') {
            return std::nullopt;
        }
        const std::string root = layout.root().string();
        // The closing slash keeps a sibling from matching: with root "/srv/img", "/srv/img2/a.png"
        // is not under it.
        const std::string prefix = root.ends_with('/') ? root : root + "/";
        const bool underRoot = root == "/" || icon.starts_with(prefix);
        // A path already under the root is used as it stands; resolving it would apply the layout
        // a second time.
        const std::filesystem::path path = underRoot ? std::filesystem::path(icon) : layout.resolve(std::string(icon));
        return isRegularFile(path) ? std::optional(path) : std::nullopt;
    }
    const std::string name(icon);
    const auto sizes = sizeFolders(px);
    // Folder outranks size: a 16x16 icon in an earlier folder beats an exact match in a later one.
    for (const auto& folder : iconThemeFolders(layout, uid)) {
        for (const auto& size : sizes) {
            if (auto found = withExtension(folder / "hicolor" / size / "apps" / name)) {
                return found;
            }
        }
    }
    const auto pixmaps = layout.resolve("/usr/share/pixmaps");
    if (isRegularFile(pixmaps / name)) {
        return pixmaps / name; // a name that already carries its extension
    }
    return withExtension(pixmaps / name);
}

std::optional<std::filesystem::path> desktopEntryIcon(const layout::Layout& layout, uid_t uid,
                                                      const std::filesystem::path& entryPath, int px) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then refuses.
    auto fd = fs::openAt(AT_FDCWD, entryPath.string(), O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return std::nullopt;
    }
    // Checks the opened descriptor, not the path, so type and size belong to the very file that is
    // read.
    const auto st = fs::statFd(fd->get());
    if (!st || !S_ISREG(st->st_mode) || st->st_size > static_cast<off_t>(kMaximumDesktopEntryBytes)) {
        return std::nullopt;
    }
    const auto text = fs::readAll(fd->get(), kMaximumDesktopEntryBytes, static_cast<std::size_t>(st->st_size));
    if (!text) {
        return std::nullopt;
    }
    const auto entry = parseDesktopEntry(*text);
    if (!entry) {
        return std::nullopt;
    }
    return iconFile(layout, uid, entry->icon, px);
}

} // namespace quenlith::platform::workspace
