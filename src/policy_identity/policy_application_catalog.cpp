#include "policy_identity/policy_application_catalog.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include "platform/codesign/info_plist.hpp"
#include "platform/codesign/system_code.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/io.hpp"
#include "policy_identity/policy_desktop_entry.hpp"

namespace quenlith::policyd {
namespace fs = platform::fs;
namespace {

constexpr std::size_t kMaximumEntryFiles = 4096;
constexpr std::size_t kMaximumEntryBytes = 65536;
constexpr int kMaximumFolderDepth = 3;
constexpr std::size_t kMaximumUserIndexes = 256;
constexpr std::size_t kMaximumInfoPlistBytes = 1u << 20;

// Folders whose programs have nothing in common: an application whose main executable lies directly
// in one of them is that executable alone.
constexpr std::array<std::string_view, 15> kSharedFolders{
    "/", "/bin", "/sbin", "/lib", "/usr/bin", "/usr/sbin", "/usr/games", "/usr/lib", "/usr/libexec",
    "/usr/local/bin", "/usr/local/sbin", "/usr/local/games", "/usr/local/lib", "/usr/local/libexec", "/opt",
};

// Where an Exec= program without a slash is looked for.
constexpr std::array<std::string_view, 8> kProgramFolders{
    "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/games", "/usr/games",
};

struct FolderStamp {
    std::string path;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    timespec changed{};
};

FolderStamp stampOf(const std::string& path) {
    FolderStamp stamp;
    stamp.path = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        stamp.exists = true;
        stamp.device = st.st_dev;
        stamp.inode = st.st_ino;
        stamp.modified = st.st_mtim;
        stamp.changed = st.st_ctim;
    }
    return stamp;
}

bool sameStamp(const FolderStamp& a, const FolderStamp& b) {
    return a.exists == b.exists && a.device == b.device && a.inode == b.inode &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

std::string underRoot(const platform::layout::Layout& layout, std::string_view linuxPath) {
    const std::string root = layout.root().string();
    if (root == "/" || root.empty()) {
        return std::string(linuxPath);
    }
    const std::string trimmed = root.ends_with('/') ? root.substr(0, root.size() - 1) : root;
    return trimmed + std::string(linuxPath);
}

bool isSharedFolder(const platform::layout::Layout& layout, const std::string& folder) {
    for (const auto shared : kSharedFolders) {
        if (folder == underRoot(layout, shared) || (shared == "/" && folder == layout.root().string())) {
            return true;
        }
    }
    // Multiarch library folders ("/usr/lib/x86_64-linux-gnu") hold programs of many packages.
    const std::string parent = parentOf(folder);
    const std::string name = folder.substr(folder.rfind('/') + 1);
    return (parent == underRoot(layout, "/usr/lib") || parent == underRoot(layout, "/lib")) &&
           name.find("-linux-") != std::string::npos;
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file an Exec= program names, symbolic links resolved; none when there is no such file.
std::optional<std::string> resolveProgram(const platform::layout::Layout& layout, const std::string& program) {
    std::string candidate;
    if (program.find('/') != std::string::npos) {
        if (program.front() != '/') {
            return std::nullopt;
        }
        const std::string root = layout.root().string();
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
    auto real = fs::realPath(candidate);
    if (!real || !isRegularFile(*real)) {
        return std::nullopt;
    }
    return *real;
}

} // namespace

struct PolicyApplicationCatalog::View::Index {
    std::vector<FolderStamp> stamps;
    std::vector<PolicyApplication> applications;
    std::map<std::string, std::size_t> byMainExecutable;
    std::map<std::string, std::size_t> byFolder;
};

struct PolicyApplicationCatalog::Folder {
    const platform::layout::Layout& layout;
    View::Index& index;
    std::set<std::string> seenIDs;
    std::size_t files = 0;

    void addEntry(int folderFd, const std::string& folderPath, const std::string& name, const std::string& id) {
        auto fd = fs::openAt(folderFd, name, O_RDONLY | O_NONBLOCK);
        if (!fd) {
            return;
        }
        auto st = fs::statFd(fd->get());
        if (!st || !S_ISREG(st->st_mode) || st->st_size > static_cast<off_t>(kMaximumEntryBytes)) {
            return;
        }
        auto text = fs::readAll(fd->get(), kMaximumEntryBytes, static_cast<std::size_t>(st->st_size));
        if (!text) {
            return;
        }
        const auto entry = parseDesktopEntry(*text);
        if (!entry || entry->type != "Application" || entry->hidden || seenIDs.contains(id)) {
            return;
        }
        const auto program = desktopEntryProgram(entry->exec);
        const auto main = program ? resolveProgram(layout, *program) : std::nullopt;
        if (!main) {
            return;
        }
        seenIDs.insert(id);
        PolicyApplication application;
        application.kind = PolicyApplicationKind::desktopEntry;
        application.path = folderPath + "/" + name;
        application.identifier = id;
        application.mainExecutable = *main;
        application.distribution = platform::codesign::isPlatformCode(layout, application.path, *st);
        application.identityFiles = {application.path, *main};
        const std::size_t position = index.applications.size();
        index.applications.push_back(std::move(application));
        index.byMainExecutable.emplace(*main, position);
        const std::string folder = parentOf(*main);
        if (!isSharedFolder(layout, folder)) {
            index.byFolder.emplace(folder, position);
        }
    }

    void read(int folderFd, const std::string& folderPath, const std::string& idPrefix, int depth) {
        index.stamps.push_back(stampOf(folderPath));
        auto listing = fs::listDirectory(folderFd, kMaximumEntryFiles);
        if (!listing) {
            return;
        }
        auto entries = std::move(listing->entries);
        std::sort(entries.begin(), entries.end(),
                  [](const fs::DirectoryEntry& a, const fs::DirectoryEntry& b) { return a.name < b.name; });
        for (const auto& entry : entries) {
            if (files >= kMaximumEntryFiles) {
                return;
            }
            constexpr std::string_view suffix = ".desktop";
            if (entry.name.size() > suffix.size() && entry.name.ends_with(suffix) &&
                (entry.type == DT_REG || entry.type == DT_UNKNOWN)) {
                ++files;
                addEntry(folderFd, folderPath, entry.name,
                         idPrefix + entry.name.substr(0, entry.name.size() - suffix.size()));
            } else if ((entry.type == DT_DIR || entry.type == DT_UNKNOWN) && depth < kMaximumFolderDepth) {
                auto child = fs::openDirectoryAt(folderFd, entry.name);
                if (child) {
                    read(child->get(), folderPath + "/" + entry.name, idPrefix + entry.name + "-", depth + 1);
                }
            }
        }
    }
};

std::optional<std::string> containingApplicationBundle(std::string_view path) {
    // The components of the lexically normal path, from the root down.
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start <= path.size();) {
        const auto end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string bundle = path.starts_with('/') ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        bundle += parts[i];
        if (parts[i].ends_with(".app")) {
            return bundle;
        }
        bundle += '/';
    }
    return std::nullopt;
}

PolicyApplication readApplicationBundle(const std::string& bundlePath) {
    PolicyApplication bundle;
    bundle.kind = PolicyApplicationKind::bundle;
    bundle.path = bundlePath;
    bundle.identityFiles = {bundlePath + "/Contents/Info.plist", bundlePath + "/Contents/_CodeSignature/CodeResources"};
    auto folder = fs::openDirectory(bundlePath);
    if (!folder) {
        return bundle;
    }
    auto contents = fs::openDirectoryAt(folder->get(), "Contents");
    auto bytes = contents ? fs::readFileAt(contents->get(), "Info.plist", kMaximumInfoPlistBytes)
                          : fs::Result<std::string>(std::unexpected(ENOENT));
    if (!bytes) {
        return bundle;
    }
    const auto plist = platform::codesign::parseInfoPlist(*bytes);
    if (!plist) {
        return bundle;
    }
    if (const auto it = plist->find("CFBundleIdentifier"); it != plist->end() && it->is_string()) {
        bundle.identifier = it->get<std::string>();
    }
    if (const auto it = plist->find("CFBundleExecutable"); it != plist->end() && it->is_string()) {
        const auto name = it->get<std::string>();
        if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..") {
            bundle.mainExecutable = bundlePath + "/Contents/MacOS/" + name;
            bundle.identityFiles.push_back(*bundle.mainExecutable);
        }
    }
    return bundle;
}

PolicyApplicationCatalog::View::View(std::shared_ptr<const Index> system, std::shared_ptr<const Index> user,
                                     std::shared_ptr<const std::vector<PolicyApplication>> installed)
    : system_(std::move(system)), user_(std::move(user)), installed_(std::move(installed)) {}

const PolicyApplication* PolicyApplicationCatalog::View::applicationOf(const std::string& path) const {
    for (const Index* index : {system_.get(), user_.get()}) {
        if (index == nullptr) {
            continue;
        }
        if (const auto it = index->byMainExecutable.find(path); it != index->byMainExecutable.end()) {
            return &index->applications[it->second];
        }
        for (std::string folder = parentOf(path); folder != "/"; folder = parentOf(folder)) {
            if (const auto it = index->byFolder.find(folder); it != index->byFolder.end()) {
                return &index->applications[it->second];
            }
        }
    }
    if (installed_) {
        for (const auto& program : *installed_) {
            if (path == *program.mainExecutable || path.starts_with(program.path + "/")) {
                return &program;
            }
        }
    }
    return nullptr;
}

PolicyApplicationCatalog::PolicyApplicationCatalog(platform::layout::Layout layout) : layout_(std::move(layout)) {
    auto installed = std::make_shared<std::vector<PolicyApplication>>();
    for (const auto& browser : platform::codesign::vouchedBrowsers()) {
        PolicyApplication program;
        program.kind = PolicyApplicationKind::installedProgram;
        program.mainExecutable = layout_.resolve(browser.path).string();
        program.path = parentOf(*program.mainExecutable);
        installed->push_back(std::move(program));
    }
    installed_ = std::move(installed);
}

PolicyApplicationCatalog::~PolicyApplicationCatalog() = default;

std::shared_ptr<const PolicyApplicationCatalog::View::Index> PolicyApplicationCatalog::current(
    const std::string& key, const std::vector<std::string>& folders, bool user) {
    if (const auto it = indexes_.find(key); it != indexes_.end()) {
        const auto& stamps = it->second->stamps;
        const bool unchanged = std::all_of(stamps.begin(), stamps.end(),
                                           [](const FolderStamp& stamp) { return sameStamp(stamp, stampOf(stamp.path)); });
        if (unchanged) {
            return it->second;
        }
    }
    auto index = std::make_shared<View::Index>();
    Folder reader{layout_, *index, {}, 0};
    for (const auto& folder : folders) {
        auto fd = fs::openDirectory(folder);
        if (!fd) {
            // Absent now: noticed when it appears.
            index->stamps.push_back(stampOf(folder));
            continue;
        }
        reader.read(fd->get(), folder, "", 0);
    }
    if (user && indexes_.size() >= kMaximumUserIndexes && !indexes_.contains(key)) {
        std::erase_if(indexes_, [](const auto& item) { return item.first != "system"; });
    }
    indexes_[key] = index;
    return index;
}

PolicyApplicationCatalog::View PolicyApplicationCatalog::view(uid_t uid) {
    std::lock_guard lock(mutex_);
    auto system = current("system",
                          {layout_.resolve("/usr/local/share/applications").string(),
                           layout_.resolve("/usr/share/applications").string()},
                          false);
    std::shared_ptr<const View::Index> user;
    if (uid >= 500) {
        if (const auto home = layout_.homeOf(uid)) {
            user = current("user:" + std::to_string(uid), {(*home / ".local/share/applications").string()}, true);
        }
    }
    return View(std::move(system), std::move(user), installed_);
}

} // namespace quenlith::policyd
