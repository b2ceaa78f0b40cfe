/*
 * Turns folders of desktop entry files into a list of installed applications.
 * readDesktopApplications opens each top folder and hands it to one Reader, whose seen IDs and
 * entry count run on across the folders, so folder order decides which duplicate wins and where
 * the limit falls. The Reader walks each folder in name order, gets an entry by parsing the file
 * or from a DesktopEntryMemory, and keeps it if its program resolves to a regular file.
 * findDesktopApplication does the same full reading and picks from the result.
 */
#include "platform/workspace/desktop_applications.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <set>

#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/io.hpp"
#include "platform/workspace/regular_file.hpp"

namespace quenlith::platform::workspace {
namespace {

// Where an Exec= program without a slash is looked for.
constexpr std::array<std::string_view, 8> kProgramFolders{
    "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/games", "/usr/games",
};

constexpr std::string_view kSuffix = ".desktop";

// Joins as text, since the "/" operator of a path would drop the root when its right side is
// absolute. With the root "/srv/r/" the last slash is cut, and "/usr/bin" becomes
// "/srv/r/usr/bin".
std::string underRoot(const layout::Layout& layout, std::string_view linuxPath) {
    const std::string root = layout.root().string();
    if (root == "/" || root.empty()) {
        return std::string(linuxPath);
    }
    const std::string trimmed = root.ends_with('/') ? root.substr(0, root.size() - 1) : root;
    return trimmed + std::string(linuxPath);
}

// Desktop entries kept for this many files, of at most this many bytes in all: the system's folders
// and those of the users at the desktop, while an entry forgotten only costs reading it again.
constexpr std::size_t kRememberedEntries = 2 * kMaximumDesktopEntryFiles;
// 16 << 20 is 16 MiB, counted by the estimate given in DesktopEntryMemory's constructor and not by
// file sizes.
constexpr std::size_t kRememberedEntryBytes = std::size_t{16} << 20;

// What the entry file open at `fd` holds (none inside: no desktop entry); none when it cannot be read.
std::optional<std::optional<DesktopEntry>> readEntry(int fd, const struct stat& status) {
    auto text = fs::readAll(fd, kMaximumDesktopEntryBytes, static_cast<std::size_t>(status.st_size));
    return text ? std::optional(parseDesktopEntry(*text)) : std::nullopt;
}

// The state of one reading over all folders. The layout, the callback and the result are held by
// reference and must outlive it.
struct Reader {
    const layout::Layout& layout;
    const std::function<void(const std::string&)>& onFolder;
    std::vector<DesktopApplication>& applications;
    DesktopEntryMemory* memory = nullptr;
    std::set<std::string> seenIDs;
    std::size_t entries = 0;

    void addEntry(int folderFd, const std::string& folderPath, const std::string& name, const std::string& id) {
        // Non-blocking, so a FIFO in a user's folder cannot stall the reader.
        auto fd = fs::openAt(folderFd, name, O_RDONLY | O_NONBLOCK);
        if (!fd) {
            return;
        }
        // Type and size come from the open descriptor and not from the name, so they belong to the
        // file that is read even if the name is replaced meanwhile.
        auto st = fs::statFd(fd->get());
        if (!st || !S_ISREG(st->st_mode) || st->st_size > static_cast<off_t>(kMaximumDesktopEntryBytes)) {
            return;
        }
        const auto entry =
            memory != nullptr ? memory->entryOf(fd->get(), *st) : readEntry(fd->get(), *st).value_or(std::nullopt);
        // Duplicates are dropped here, before their program costs any lookup in the file system.
        if (!entry || entry->type != "Application" || entry->hidden || seenIDs.contains(id)) {
            return;
        }
        const auto program = desktopEntryProgram(entry->exec);
        const auto main = program ? resolveDesktopProgram(layout, *program) : std::nullopt;
        if (!main) {
            return;
        }
        // The ID is taken only once the entry has passed every test, so an entry dropped above
        // leaves its ID free for a later one.
        seenIDs.insert(id);
        applications.push_back(DesktopApplication{id, folderPath + "/" + name, entry->name, *main, entry->noDisplay, *st});
    }

    // Reads one folder and its subfolders, building the ID on the way down: "a/b/c.desktop" passes
    // the prefixes "a-" and "a-b-" and gets the ID "a-b-c". The top folder has depth 0; with a
    // limit of 3, folders at depth 3 are still read but not those below them.
    void read(int folderFd, const std::string& folderPath, const std::string& idPrefix, int depth) {
        // Told before the listing is taken, so a watch set up in the callback also covers changes
        // made during the reading.
        if (onFolder) {
            onFolder(folderPath);
        }
        // No more than the reading has left to visit is listed.
        if (entries >= kMaximumDesktopEntryFiles) {
            return;
        }
        // The test above keeps this unsigned difference at one or more.
        auto listing = fs::listDirectory(folderFd, kMaximumDesktopEntryFiles - entries);
        if (!listing) {
            return;
        }
        auto listed = std::move(listing->entries);
        // Listing order is arbitrary, and two names in one folder can share an ID: "a/b.desktop"
        // and "a-b.desktop" both give "a-b". Sorted, the folder "a" comes first and its entry
        // wins.
        std::sort(listed.begin(), listed.end(),
                  [](const fs::DirectoryEntry& a, const fs::DirectoryEntry& b) { return a.name < b.name; });
        for (const auto& entry : listed) {
            // Every entry visited counts, whatever it turns out to be.
            if (entries >= kMaximumDesktopEntryFiles) {
                return;
            }
            ++entries;
            // The name must be longer than the suffix, as a file called just ".desktop" would have
            // an empty ID. Some file systems report no type, so DT_UNKNOWN is tried as a file if
            // the name has the suffix and as a folder otherwise.
            if (entry.name.size() > kSuffix.size() && entry.name.ends_with(kSuffix) &&
                (entry.type == DT_REG || entry.type == DT_UNKNOWN)) {
                addEntry(folderFd, folderPath, entry.name, idPrefix + entry.name.substr(0, entry.name.size() - kSuffix.size()));
            } else if ((entry.type == DT_DIR || entry.type == DT_UNKNOWN) && depth < kMaximumDesktopEntryFolderDepth) {
                auto child = fs::openDirectoryAt(folderFd, entry.name);
                if (child) {
                    read(child->get(), folderPath + "/" + entry.name, idPrefix + entry.name + "-", depth + 1);
                }
            }
        }
    }
};

} // namespace

std::vector<std::filesystem::path> systemApplicationFolders(const layout::Layout& layout) {
    return {layout.resolve("/usr/local/share/applications"), layout.resolve("/usr/share/applications")};
}

std::optional<std::filesystem::path> userApplicationFolder(const layout::Layout& layout, uid_t uid) {
    if (uid < 500) {
        return std::nullopt;
    }
    const auto home = layout.homeOf(uid);
    if (!home) {
        return std::nullopt;
    }
    return *home / ".local/share/applications";
}

std::vector<std::filesystem::path> applicationFolders(const layout::Layout& layout, uid_t uid) {
    auto folders = systemApplicationFolders(layout);
    if (auto user = userApplicationFolder(layout, uid)) {
        folders.push_back(std::move(*user));
    }
    return folders;
}

std::optional<std::string> resolveDesktopProgram(const layout::Layout& layout, const std::string& program) {
    std::string candidate;
    if (program.find('/') != std::string::npos) {
        if (program.front() != '/') {
            return std::nullopt;
        }
        const std::string root = layout.root().string();
        // The root is compared with a slash at its end, so that "/srv/root/app" is not taken to
        // lie under "/srv/r".
        const bool alreadyUnderRoot = root == "/" || program.starts_with(root.ends_with('/') ? root : root + "/");
        candidate = alreadyUnderRoot ? program : underRoot(layout, program);
    } else {
        for (const auto folder : kProgramFolders) {
            const std::string path = underRoot(layout, folder) + "/" + program;
            if (isRegularFile(path)) {
                candidate = path;
                break;
            }
        }
        if (candidate.empty()) {
            return std::nullopt;
        }
    }
    // An absolute path has not been tested for existence before this point; a dangling link also
    // ends here.
    auto real = fs::realPath(candidate);
    if (!real || !isRegularFile(*real)) {
        return std::nullopt;
    }
    return *real;
}

DesktopEntryMemory::DesktopEntryMemory()
    : entries_(kRememberedEntries, kRememberedEntryBytes, [](const std::optional<DesktopEntry>& entry) {
          // Counts the lengths of the strings and the object itself, so a result without an entry
          // still has a cost.
          return sizeof entry +
                 (entry ? entry->type.size() + entry->name.size() + entry->exec.size() + entry->icon.size() : 0);
      }) {}

std::optional<DesktopEntry> DesktopEntryMemory::entryOf(int fd, const struct stat& status) {
    return entries_.recall(fd, status, [&] { return readEntry(fd, status); }).value_or(std::nullopt);
}

std::vector<DesktopApplication> readDesktopApplications(const layout::Layout& layout,
                                                        const std::vector<std::filesystem::path>& folders,
                                                        const std::function<void(const std::string&)>& onFolder,
                                                        DesktopEntryMemory* memory) {
    std::vector<DesktopApplication> applications;
    // The values follow the order in which Reader declares its members.
    Reader reader{layout, onFolder, applications, memory, {}, 0};
    for (const auto& folder : folders) {
        auto fd = fs::openDirectory(folder.string());
        if (!fd) {
            // Absent now: a caller watching the folders notices when it appears.
            if (onFolder) {
                onFolder(folder.string());
            }
            continue;
        }
        reader.read(fd->get(), folder.string(), "", 0);
    }
    return applications;
}

std::optional<DesktopApplication> findDesktopApplication(const layout::Layout& layout,
                                                         const std::vector<std::filesystem::path>& folders,
                                                         std::string_view name) {
    // The list lives until the loop ends, so the match can be moved out of it. Name and ID are
    // compared for one application at a time: an earlier one matching by name wins over a later
    // one matching by ID.
    for (auto& application : readDesktopApplications(layout, folders)) {
        if (application.name == name || application.id == name) {
            return std::move(application);
        }
    }
    return std::nullopt;
}

} // namespace quenlith::platform::workspace
