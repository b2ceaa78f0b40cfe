#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/file_memory.hpp"
#include "platform/layout/layout.hpp"
#include "platform/workspace/desktop_entry.hpp"

namespace quenlith::platform::workspace {

// Installed applications on Linux are desktop entries: "<id>.desktop" files in the XDG application
// folders (a file in a subfolder "kde/x.desktop" has the ID "kde-x"). One that is Type=Application, not
// Hidden, and whose Exec= program resolves to an existing regular file is an application; its main
// executable is that program with symbolic links resolved. Of several entries with one ID the first
// folder's counts. The daemon's process attribution and the clients' lookup by name read the entries
// through this one reader, so both sides resolve the same program.

// The application folders for `uid`, under the Layout's root, in the order they are consulted: the
// system's "/usr/local/share/applications" and "/usr/share/applications", then the user's own
// "~/.local/share/applications" (for users from uid 500 on, whose home the password database names).
// The system's folders come first, so a user's own entry never takes over an installed application.
std::vector<std::filesystem::path> systemApplicationFolders(const layout::Layout& layout);
std::optional<std::filesystem::path> userApplicationFolder(const layout::Layout& layout, uid_t uid);
std::vector<std::filesystem::path> applicationFolders(const layout::Layout& layout, uid_t uid);

// The file an Exec= program names, symbolic links resolved: an absolute path (put under the Layout's
// root unless it already lies there), or a bare name looked up in the standard program folders. No
// value when there is no such regular file.
std::optional<std::string> resolveDesktopProgram(const layout::Layout& layout, const std::string& program);

struct DesktopApplication {
    std::string id;             // the desktop file ID, without ".desktop"
    std::string entryPath;      // the entry file
    std::string name;           // Name=
    std::string mainExecutable; // the resolved Exec= program
    bool noDisplay = false;
    struct stat entryStatus {}; // of the entry file as it was read
};

// How much one reading of the folders takes in: entries in all, files, subfolders and anything else
// listed counted alike (further ones are ignored), the size of one entry file, and the depth of
// subfolders. The folders a user makes cost a reading no more than the files.
inline constexpr std::size_t kMaximumDesktopEntryFiles = 4096;
inline constexpr std::size_t kMaximumDesktopEntryBytes = 65536;
inline constexpr int kMaximumDesktopEntryFolderDepth = 3;

// The entry files already read, by their file identities, for a caller that reads the folders again
// whenever one of them changes: a file unchanged since is not read again. Safe to share between
// threads.
class DesktopEntryMemory {
public:
    DesktopEntryMemory();
    // What the entry file open at `fd` (of status `status`, a regular file) holds; none when it cannot
    // be read or holds no desktop entry.
    std::optional<DesktopEntry> entryOf(int fd, const struct stat& status);
    // How many entry files were read (not found kept).
    std::size_t reads() const { return entries_.reads(); }

private:
    fs::FileMemory<std::optional<DesktopEntry>> entries_;
};

// Every application of `folders`, the first of each ID, in folder order and within a folder by file
// name. `onFolder` (optional) sees each folder as it is read (a missing top folder included), so a
// caller can notice later changes. With `memory`, entry files it has kept are not read again.
std::vector<DesktopApplication> readDesktopApplications(
    const layout::Layout& layout, const std::vector<std::filesystem::path>& folders,
    const std::function<void(const std::string& folder)>& onFolder = {}, DesktopEntryMemory* memory = nullptr);

// The first application of `folders` whose Name= or desktop file ID equals `name` exactly.
std::optional<DesktopApplication> findDesktopApplication(const layout::Layout& layout,
                                                         const std::vector<std::filesystem::path>& folders,
                                                         std::string_view name);

} // namespace quenlith::platform::workspace
