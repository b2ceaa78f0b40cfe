/*
 * Maps a running program's path to the application it belongs to. `view` refreshes the system's
 * and one user's indexes, walking folders again only when a recorded stamp differs, and hands them
 * out as shared snapshots that are not altered afterwards. `applicationOf` searches those
 * snapshots, then a browser list fixed at construction. `keptView` reuses what `view` last stored,
 * under a second lock, so it need not wait for a walk. Bundles go another way:
 * `containingApplicationBundle` works on the path's text alone, and `readApplicationBundle` reads
 * the Info.plist, optionally through a memory.
 */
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
#include "platform/workspace/desktop_applications.hpp"
#include "platform/fs/path_component.hpp"

namespace quenlith::policyd {
namespace fs = platform::fs;
namespace {

// Bounds both `indexes_` and `kept_.users`; a new user at the limit clears all the users' entries
// at once. `indexes_` also counts the "system" entry, so there the 256th user triggers it, in
// `kept_.users` the 257th.
constexpr std::size_t kMaximumUserIndexes = 256;
constexpr std::size_t kMaximumInfoPlistBytes = 1u << 20;
// What the bundles of running programs say is kept for this many Info.plists, of at most this many
// bytes in all: enough for every bundle a machine runs, while a user who makes bundles without end
// only makes their own Info.plists read again.
constexpr std::size_t kRememberedInfoPlists = 4096;
constexpr std::size_t kRememberedInfoPlistBytes = std::size_t{16} << 20;

// Folders whose programs have nothing in common: an application whose main executable lies directly
// in one of them is that executable alone.
constexpr std::array<std::string_view, 15> kSharedFolders{
    "/", "/bin", "/sbin", "/lib", "/usr/bin", "/usr/sbin", "/usr/games", "/usr/lib", "/usr/libexec",
    "/usr/local/bin", "/usr/local/sbin", "/usr/local/games", "/usr/local/lib", "/usr/local/libexec", "/opt",
};

// A folder that cannot be examined keeps `exists` false and zeros elsewhere, so a missing folder
// equals itself on the next check and its later appearance counts as a change.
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

// The status-change time is compared as well because a program can set a modification time back,
// but cannot set the status-change time the same way.
bool sameStamp(const FolderStamp& a, const FolderStamp& b) {
    return a.exists == b.exists && a.device == b.device && a.inode == b.inode &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

// Works on text only: "/usr/bin/x" gives "/usr/bin", while "/x", "/" and a name without a slash
// all give "/". Loops that climb with it therefore end at "/".
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

// `linuxPath` must start with a slash, since a trailing one is cut from the root: "/srv/r/" and
// "/usr/bin" give "/srv/r/usr/bin".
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
        // With the root "/srv/r", `underRoot` turns "/" into "/srv/r/", which `parentOf` would not
        // return, so the root folder itself needs the second test.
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

} // namespace

// The maps hold positions in `applications`, not pointers, because the vector may reallocate while
// the index is being filled.
struct PolicyApplicationCatalog::View::Index {
    std::vector<FolderStamp> stamps;
    std::vector<PolicyApplication> applications;
    std::map<std::string, std::size_t> byMainExecutable;
    std::map<std::string, std::size_t> byFolder;
};

// Symbolic links are not resolved. ".." is applied before the search, so
// "/Applications/A.app/Contents/../../B.app/x" gives "/Applications/B.app", not A.app; a ".." at
// the root is dropped.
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

// Failure is not reported: whatever goes wrong, the caller gets the bundle with the fields known
// so far. The first two identity files are named without checking that they exist.
PolicyApplication readApplicationBundle(const std::string& bundlePath, PolicyBundleInfoMemory* memory) {
    PolicyApplication bundle;
    bundle.kind = PolicyApplicationKind::bundle;
    bundle.path = bundlePath;
    bundle.identityFiles = {bundlePath + "/Contents/Info.plist", bundlePath + "/Contents/_CodeSignature/CodeResources"};
    // Each open is relative to the descriptor before it, so a bundle path renamed meanwhile cannot
    // mix two bundles. The first error is passed down the chain, and only `status` has to be
    // checked.
    auto folder = fs::openDirectory(bundlePath);
    auto contents = folder ? fs::openDirectoryAt(folder->get(), "Contents") : std::unexpected(folder.error());
    // Non-blocking, so a FIFO in its place cannot stall the reader.
    auto file = contents ? fs::openAt(contents->get(), "Info.plist", O_RDONLY | O_NONBLOCK)
                         : std::unexpected(contents.error());
    auto status = file ? fs::statFd(file->get()) : std::unexpected(file.error());
    // The status comes from the open descriptor, so it describes the very file that is read. A
    // FIFO is turned away here, and a file of exactly 1048576 bytes is still accepted.
    if (!status || !S_ISREG(status->st_mode) || status->st_size > static_cast<off_t>(kMaximumInfoPlistBytes)) {
        return bundle;
    }
    // A failed read gives no value, while bytes that do not parse give an empty info, so only the
    // latter is an answer about the file's content.
    const auto read = [&]() -> std::optional<PolicyBundleInfo> {
        auto bytes = fs::readAll(file->get(), kMaximumInfoPlistBytes, static_cast<std::size_t>(status->st_size));
        if (!bytes) {
            return std::nullopt;
        }
        PolicyBundleInfo info;
        const auto plist = platform::codesign::parseInfoPlist(*bytes);
        if (!plist) {
            return info;
        }
        if (const auto it = plist->find("CFBundleIdentifier"); it != plist->end() && it->is_string()) {
            info.identifier = it->get<std::string>();
        }
        if (const auto it = plist->find("CFBundleExecutable"); it != plist->end() && it->is_string()) {
            // A name such as "../x" would lead out of Contents/MacOS when joined below. Refusing
            // it leaves the main executable unset but keeps the identifier.
            if (auto name = it->get<std::string>(); platform::fs::isSinglePathComponent(name)) {
                info.executable = std::move(name);
            }
        }
        return info;
    };
    const auto info = memory != nullptr ? memory->recall(file->get(), *status, read) : read();
    if (!info) {
        return bundle;
    }
    bundle.identifier = info->identifier;
    if (info->executable) {
        bundle.mainExecutable = bundlePath + "/Contents/MacOS/" + *info->executable;
        bundle.identityFiles.push_back(*bundle.mainExecutable);
    }
    return bundle;
}

PolicyApplicationCatalog::View::View(std::shared_ptr<const Index> system, std::shared_ptr<const Index> user,
                                     std::shared_ptr<const std::vector<PolicyApplication>> installed)
    : system_(std::move(system)), user_(std::move(user)), installed_(std::move(installed)) {}

// Paths are compared as text, so `path` must be spelled as the index spells it. A folder match in
// the system's index wins over an exact match in the user's. The result points into data this view
// shares, so keep the view while using it.
const PolicyApplication* PolicyApplicationCatalog::View::applicationOf(const std::string& path) const {
    for (const Index* index : {system_.get(), user_.get()}) {
        if (index == nullptr) {
            continue;
        }
        if (const auto it = index->byMainExecutable.find(path); it != index->byMainExecutable.end()) {
            return &index->applications[it->second];
        }
        // Climbs from the closest folder outwards: "/opt/foo/bin/helper" tries "/opt/foo/bin",
        // "/opt/foo", then "/opt".
        for (std::string folder = parentOf(path); folder != "/"; folder = parentOf(folder)) {
            if (const auto it = index->byFolder.find(folder); it != index->byFolder.end()) {
                return &index->applications[it->second];
            }
        }
    }
    if (installed_) {
        for (const auto& program : *installed_) {
            // The added slash stops the folder "/opt/web" from claiming "/opt/web2/x". The
            // constructor sets `mainExecutable` for each program in this list, hence the unchecked
            // dereference.
            if (path == *program.mainExecutable || path.starts_with(program.path + "/")) {
                return &program;
            }
        }
    }
    return nullptr;
}

PolicyApplicationCatalog::PolicyApplicationCatalog(platform::layout::Layout layout)
    : layout_(std::move(layout)),
      bundleInfo_(kRememberedInfoPlists, kRememberedInfoPlistBytes, [](const PolicyBundleInfo& info) {
          // The weight of one remembered info: the struct plus its text lengths, an approximation
          // that leaves out allocation overhead.
          return sizeof info + (info.identifier ? info.identifier->size() : 0) +
                 (info.executable ? info.executable->size() : 0);
      }) {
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

// Returns the very same pointer while nothing changed; `View::sameAs` relies on that, as it
// compares pointers and not contents.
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
    // A fresh index is built instead of updating the old one, which existing views may be reading
    // without `mutex_`.
    auto index = std::make_shared<View::Index>();
    const auto applications = platform::workspace::readDesktopApplications(
        layout_, std::vector<std::filesystem::path>(folders.begin(), folders.end()),
        [&](const std::string& folder) { index->stamps.push_back(stampOf(folder)); }, &entries_);
    for (const auto& entry : applications) {
        PolicyApplication application;
        application.kind = PolicyApplicationKind::desktopEntry;
        application.path = entry.entryPath;
        application.identifier = entry.id;
        application.mainExecutable = entry.mainExecutable;
        application.distribution = platform::codesign::isPlatformCode(layout_, application.path, entry.entryStatus);
        application.identityFiles = {application.path, entry.mainExecutable};
        const std::size_t position = index->applications.size();
        index->applications.push_back(std::move(application));
        // `emplace` keeps the first entry, so when two desktop entries start the same program, or
        // programs in one folder, the one read earlier owns it.
        index->byMainExecutable.emplace(entry.mainExecutable, position);
        const std::string folder = parentOf(entry.mainExecutable);
        // "/usr/lib/foo/foo" registers "/usr/lib/foo" and so claims the helpers beside it;
        // "/usr/bin/foo" registers no folder, or it would claim every program there.
        if (!isSharedFolder(layout_, folder)) {
            index->byFolder.emplace(folder, position);
        }
    }
    // Refreshing a key already present never evicts. Views still holding an erased index keep it
    // alive, but the user's next walk makes a new pointer, so `sameAs` then reports a difference.
    if (user && indexes_.size() >= kMaximumUserIndexes && !indexes_.contains(key)) {
        std::erase_if(indexes_, [](const auto& item) { return item.first != "system"; });
    }
    indexes_[key] = index;
    return index;
}

// `mutex_` is held through the walks, so concurrent calls wait for each other. `keptMutex_` is
// taken inside it and only after the walking; keep that order.
PolicyApplicationCatalog::View PolicyApplicationCatalog::view(uid_t uid) {
    std::lock_guard lock(mutex_);
    const auto systemFolders = platform::workspace::systemApplicationFolders(layout_);
    std::vector<std::string> systemPaths;
    for (const auto& folder : systemFolders) {
        systemPaths.push_back(folder.string());
    }
    auto system = current("system", systemPaths, false);
    std::shared_ptr<const View::Index> user;
    if (const auto folder = platform::workspace::userApplicationFolder(layout_, uid)) {
        user = current("user:" + std::to_string(uid), {folder->string()}, true);
    }
    {
        platform::locks::LockGuard keep(keptMutex_);
        if (kept_.users.size() >= kMaximumUserIndexes && !kept_.users.contains(uid)) {
            kept_.users.clear();
        }
        kept_.system = system;
        // A null `user` is stored too, so `keptView` finds an entry for a user without a folder
        // and does not start a walk each time.
        kept_.users[uid] = user;
    }
    return View(std::move(system), std::move(user), installed_);
}

PolicyApplicationCatalog::View PolicyApplicationCatalog::keptView(uid_t uid) {
    {
        platform::locks::LockGuard keep(keptMutex_);
        const auto user = kept_.users.find(uid);
        if (kept_.system && user != kept_.users.end()) {
            return View(kept_.system, user->second, installed_);
        }
    }
    // Reached with `keptMutex_` already released, which matters because `view` locks it again.
    // Users whose entries were cleared at the limit also come through here.
    return view(uid);
}

} // namespace quenlith::policyd
