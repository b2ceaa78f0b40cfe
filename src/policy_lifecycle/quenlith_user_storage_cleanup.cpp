/*
 * Removes the product's files from one user's home or, in check mode, only walks them and stops.
 * The cleanup first reads each place into a tree of Node entries and refuses what has an
 * unexpected name, type, owner, mode or size. Only then does Walk delete, looking at each entry
 * again just before it goes. Walk owns the descriptors that the nodes merely quote, so it must
 * outlive their use. A refusal is thrown as Raised, returned as a Failure by check and run, and
 * turned into a lifecycle error by the service methods at the end.
 */
#include "policy_lifecycle/quenlith_user_storage_cleanup.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/acl.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/text/uuid_text.hpp"
#include "policy_browser_catalog/native_messaging_hosts.hpp"
#include "storage/quenlith_owner_controlled_folder.hpp"
#include "storage/quenlith_safe_storage.hpp"

namespace quenlith::lifecycle::QuenlithUserStorageCleanup {
namespace {

namespace fs = platform::fs;

// The limit for each single model file and for the archive or its partial download, not for their
// sum.
constexpr std::int64_t modelBytes = 3'136'057'974;
constexpr std::string_view temporaryPrefix = ".quenlith-safe-";
constexpr std::string_view modelInstallPrefix = ".model-install-";

// Carries a refusal out of the recursion. Only check and run catch it, so the helpers between need
// not pass results up.
struct Raised {
    Failure failure;
};

// `error` is an errno value for io failures and 0 for the others. The explanation may be empty:
// explain then builds a general sentence from the kind.
[[noreturn]] void fail(FailureKind kind, int error = 0, std::string explanation = {}) {
    throw Raised{Failure{kind, error, std::move(explanation)}};
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type: a regular
// file stored as 0100644 prints as "0644".
std::string modeText(const struct stat& st) { return fmt::format("{:04o}", st.st_mode & 07777); }

// An owner without a password entry is given by number, such as "uid 1001".
std::string ownerText(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry != nullptr && entry->pw_name != nullptr ? std::string(entry->pw_name) : "uid " + std::to_string(uid);
}

// An entry of the product's own tree that is not as the product leaves it.
[[noreturn]] void failEntry(FailureKind kind, const std::string& path, const struct stat* st = nullptr) {
    const auto parent = std::filesystem::path(path).parent_path().string();
    // A link's own mode says nothing; that it is a link is what the person must know.
    const bool link = st && S_ISLNK(st->st_mode);
    // Callers without a status at hand pass none, and the sentence then has no owner or mode in
    // it.
    const std::string found =
        st && !link ? fmt::format(" (owner {}, mode {})", ownerText(st->st_uid), modeText(*st)) : std::string();
    const std::string what = link ? fmt::format("is a symbolic link (owner {}), which the product never makes",
                                                ownerText(st->st_uid))
                             : kind == FailureKind::unknownArtifact ? "is not something the product made"
                                                                    : "is not as the product leaves it";
    fail(kind, 0,
         fmt::format("{}{} {}. Move it out of {} (or delete it) and run the removal again.", path, found, what,
                     storage::shellQuoted(parent)));
}

[[noreturn]] void failIO(int error, const std::string& path) {
    fail(FailureKind::io, error, fmt::format("{} could not be read or changed: {}.", path, std::strerror(error)));
}

[[noreturn]] void failChanged(const std::string& path) {
    fail(FailureKind::unsafeArtifact, 0,
         fmt::format("{} changed while the removal looked at it. Run the removal again once nothing else changes "
                     "it.",
                     path));
}

[[noreturn]] void failACL(const std::string& path) {
    fail(FailureKind::unsafeArtifact, 0,
         fmt::format("{} carries an access-control list that may let other users change it. Remove the list: "
                     "`setfacl -b {}`.",
                     path, storage::shellQuoted(path)));
}

// The role of an entry, which decides the names allowed inside it and the checks that node makes
// on it. Below the starting folders it follows from the parent's role and the entry's name, so a
// name allowed in one folder can be refused in another.
enum class Kind {
    root,
    data,
    models,
    modelDownload,
    modelInstall,
    modelInstallContents,
    cache,
    updates,
    updateBuild,
    downloads,
    coordination,
    groupRoot,
    groupLibrary,
    groupScaffold,
    groupScripts,
    socket,
    file,
};

// The limit and the private flag count only for Kind::file. A maximum of 0 means that the file
// must be empty, as with the writer lock and the group marker.
struct EntryKind {
    Kind kind = Kind::file;
    std::int64_t maximumBytes = 0;
    bool isPrivate = false;
};

EntryKind directoryKind(Kind kind) { return {kind, 0, false}; }
EntryKind fileKind(std::int64_t maximumBytes, bool isPrivate) { return {Kind::file, maximumBytes, isPrivate}; }

bool isDirectoryKind(Kind kind) { return kind != Kind::socket && kind != Kind::file; }
// The folders that may stay behind when the group folder holds something the cleanup leaves alone;
// see preserveOSScaffolding.
bool isOSScaffoldKind(Kind kind) {
    return kind == Kind::groupLibrary || kind == Kind::groupScaffold || kind == Kind::groupScripts;
}

// `prefix` + UUID (either letter case: another program may have named it) + `suffix`.
bool uuid(std::string_view name, std::string_view prefix, std::string_view suffix) {
    // The exact length is tested first, so prefix and suffix cannot overlap and substr stays in
    // range. A write temporary, for example, has 15 + 36 + 4 = 55 characters.
    return name.size() == prefix.size() + 36 + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix) &&
           platform::text::isUUIDText(name.substr(prefix.size(), 36), platform::text::UUIDLetters::eitherCase);
}

bool isTemporary(std::string_view name) { return uuid(name, temporaryPrefix, ".tmp"); }

// 1 to 2147483647, no sign, no leading zero.
bool isBuildNumber(std::string_view name) {
    // Ten digits at most keep the value far inside 64 bits: 9999999999 is still computed, then
    // refused by the last comparison, as is 2147483648. Refusing a leading zero refuses "0" as
    // well.
    if (name.empty() || name.size() > 10 || name.front() == '0') {
        return false;
    }
    std::int64_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return value <= 2147483647;
}

bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// What an entry called `name` inside a directory of kind `parent` must be; none: unknown.
std::optional<EntryKind> classify(std::string_view name, Kind parent) {
    switch (parent) {
    case Kind::root:
        if (name == "data") return directoryKind(Kind::data);
        if (name == "cache") return directoryKind(Kind::cache);
        if (name == "coordination") return directoryKind(Kind::coordination);
        break;
    case Kind::data:
        if (name == "state.json" || isTemporary(name)) return fileKind(16'777'216, true);
        if (name == "models") return directoryKind(Kind::models);
        if (name == "model-download") return directoryKind(Kind::modelDownload);
        if (uuid(name, modelInstallPrefix, "")) return directoryKind(Kind::modelInstall);
        break;
    case Kind::models:
    case Kind::modelInstallContents:
        if (name == modelFiles[0] || name == modelFiles[1]) return fileKind(modelBytes, false);
        break;
    case Kind::modelDownload:
        if (name == modelArchive || name == std::string(modelArchive) + ".partial") return fileKind(modelBytes, false);
        break;
    case Kind::modelInstall:
        if (name == "Contents") return directoryKind(Kind::modelInstallContents);
        if (name == "Manifest.json") return fileKind(1'048'576, false);
        break;
    case Kind::cache:
        if (name == "updates") return directoryKind(Kind::updates);
        if (name == "downloads") return directoryKind(Kind::downloads);
        break;
    case Kind::updates:
        if (oneOf(name, {"freshness-stable.json", "freshness-beta.json"}) || isTemporary(name)) {
            return fileKind(65'536, true);
        }
        // Only a plain number opens a build folder: "1204" does, "01204" stays unknown.
        if (isBuildNumber(name)) return directoryKind(Kind::updateBuild);
        break;
    case Kind::updateBuild:
        if (name == "Quenlith.pkg") return fileKind(4'294'967'296, true);
        if (name == "manifest.json" || isTemporary(name)) return fileKind(1'048'576, true);
        break;
    case Kind::downloads:
        if (uuid(name, "", ".download") || isTemporary(name)) return fileKind(4'294'967'296, true);
        break;
    case Kind::coordination:
        if (name == storage::QuenlithSafeStorage::guiWriterLockName) return fileKind(0, true);
        break;
    case Kind::groupRoot:
        if (name == groupSockets[0] || name == groupSockets[1]) return EntryKind{Kind::socket, 0, false};
        if (name == groupMarker) return fileKind(0, false);
        if (name == "Library") return directoryKind(Kind::groupLibrary);
        break;
    case Kind::groupLibrary:
        // Has a kind of its own because node judges its content by the alias rule and does not
        // call classify for it.
        if (name == "Application Scripts") return directoryKind(Kind::groupScripts);
        if (oneOf(name, {"Application Support", "Caches", "Preferences"})) return directoryKind(Kind::groupScaffold);
        break;
    default:
        break;
    }
    return std::nullopt;
}

// Linux lists have no deny entries: only a list without extended entries (and no default list) passes.
bool noAllowACL(int fd) {
    // Both conditions must hold, so a list that could not be read is refused like one with
    // entries.
    const auto state = fs::extendedACLState(fd);
    return state.valid && !state.hasEntries;
}

// Compares identity, owner and mode only. Sizes, link counts and times are left out because they
// change on a folder while the removal takes entries out of it.
bool sameAnchor(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_uid == b.st_uid && a.st_mode == b.st_mode;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The paths of the folders the walks hold open, by descriptor, for the refusals' words (a run is
// single-threaded).
std::map<int, std::string>& openPaths() {
    // Allocated once and never freed, so it stays usable whatever the order in which statics are
    // destroyed. Two walks can share it, as descriptors open at the same time have different
    // numbers.
    static std::map<int, std::string>& paths = *new std::map<int, std::string>();
    return paths;
}

std::string pathOf(int dirfd) {
    const auto found = openPaths().find(dirfd);
    return found == openPaths().end() ? std::string("a folder") : found->second;
}

std::string pathOf(int dirfd, const std::string& name) {
    const auto folder = pathOf(dirfd);
    // The root folder's path already ends in a slash: "/" and "home" give "/home", then "/home"
    // and "ada" give "/home/ada".
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The status of `name` in `dirfd` without following it; none when absent.
std::optional<struct stat> inspect(int dirfd, const std::string& name) {
    auto st = fs::statAt(dirfd, name);
    if (st) {
        return *st;
    }
    if (st.error() == ENOENT) {
        return std::nullopt;
    }
    // Any error but absence stops the cleanup, so an entry that cannot be examined is not taken
    // for a missing one.
    failIO(st.error(), pathOf(dirfd, name));
}

// Reads the folder afresh at each call. The result is a set, so callers can compare it with the
// names they expect whatever the order on disk.
std::set<std::string> names(int dirfd) {
    auto listing = fs::listDirectory(dirfd, maximumEntries);
    if (!listing) {
        failIO(listing.error(), pathOf(dirfd));
    }
    // A listing that was cut off cannot show that the folder holds only known entries.
    if (listing->truncated) {
        fail(FailureKind::unknownArtifact, 0,
             fmt::format("{} holds more entries than the product ever makes. Move what is not the product's out "
                         "of it and run the removal again.",
                         pathOf(dirfd)));
    }
    std::set<std::string> result;
    for (auto& entry : listing->entries) {
        result.insert(std::move(entry.name));
    }
    return result;
}

void syncParent(int dirfd) {
    auto synced = fs::sync(dirfd);
    // A file system that cannot sync a folder may answer EINVAL or ENOTSUP, and the removal goes
    // on there. Other errors stop it, since the deletion may not have reached the disk.
    if (!synced && synced.error() != EINVAL && synced.error() != ENOTSUP) {
        failIO(synced.error(), pathOf(dirfd));
    }
}

std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Empty parts are dropped: "a//b/" gives "a" and "b". An empty path gives no parts, which
    // makes Walk::directory return the folder it started from.
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        if (end > start) {
            parts.emplace_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

// One entry as the walk found it. `parent` is the open folder to act in and `fd` the entry itself,
// both plain numbers owned by the Walk. `metadata` is the status seen during the walk, which
// unchanged compares with before a deletion.
struct Node {
    int parent = -1;
    int fd = -1; // -1 for a socket
    std::string name;
    struct stat metadata {};
    bool isDirectory = false;
    std::vector<std::unique_ptr<Node>> children;
    // Names the walk saw but leaves alone. They are expected in the folder's listing, and they
    // keep the folder from being removed.
    std::set<std::string> exclusions;
    bool isOSScaffold = false;
    // Set through preserveOSScaffolding. A folder marked so stays with all its children.
    bool preserve = false;

    // Looks through the whole subtree, so an alias deep in Library/Application Scripts counts for
    // the group folder too.
    bool containsExcludedMetadata() const {
        return !exclusions.empty() || std::any_of(children.begin(), children.end(), [](const auto& child) {
                   return child->containsExcludedMetadata();
               });
    }
    // Marks the scaffold folders in the subtree and no others, so the group's sockets and marker
    // can still go while Library stays.
    void preserveOSScaffolding() {
        preserve = isOSScaffold;
        for (auto& child : children) {
            child->preserveOSScaffolding();
        }
    }
    // The pointer belongs to this node; null when no child has that name.
    const Node* child(std::string_view childName) const {
        for (const auto& c : children) {
            if (c->name == childName) {
                return c.get();
            }
        }
        return nullptr;
    }
};

// Opens and checks folders and entries for one user. It keeps each descriptor to its own end, so
// that later steps act in the very folders that were checked and not in whatever a path leads to
// by then.
class Walk {
public:
    explicit Walk(uid_t uid) : uid_(uid) {}
    // Every descriptor closes, the last opened first (the writer lock's among them).
    ~Walk() {
        // The path is erased while the descriptor is still open, because a closed number may be
        // given out again.
        while (!descriptors_.empty()) {
            openPaths().erase(descriptors_.back().get());
            descriptors_.pop_back();
        }
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    std::optional<int> absoluteDirectory(const std::string& path) {
        auto rootFd = fs::openTraversableDirectoryAt(AT_FDCWD, "/");
        if (!rootFd) {
            failIO(rootFd.error(), "/");
        }
        const int fd = keep(std::move(*rootFd), "/");
        // Needs a non-empty absolute path. The leading slash is cut and the rest walked from the
        // root, so "/home/ada" checks "home" and then "ada".
        return directory(fd, std::string_view(path).substr(1));
    }

    // Opens `relative` below `from` part by part; none when a part is absent.
    std::optional<int> directory(int from, std::string_view relative) {
        int current = from;
        for (const auto& part : splitPath(relative)) {
            const auto st = inspect(current, part);
            if (!st) {
                return std::nullopt;
            }
            // Root's or the user's own, and nobody else can change what it holds (the product's one
            // rule: a folder writable by the user's private group is the user's alone). A folder only
            // passed through needs no read permission (root's 0711 /home).
            const std::string path = pathOf(current, part);
            if (auto why = storage::unsafeFolderExplanation(path, *st, uid_); !why.empty()) {
                fail(FailureKind::unsafeArtifact, 0, std::move(why));
            }
            auto opened = fs::openTraversableDirectoryAt(current, part);
            if (!opened) {
                failIO(opened.error(), path);
            }
            const int fd = keep(std::move(*opened), path);
            // The status was first taken by name. Taking it again from the descriptor shows
            // whether the folder opened is the one examined.
            auto now = fs::statFd(fd);
            if (!now) {
                failIO(now.error(), path);
            }
            if (!sameAnchor(*st, *now)) {
                failChanged(path);
            }
            if (!noAllowACL(fd)) {
                failACL(path);
            }
            // Kept with its name in the parent, so that validateAnchors can find out later whether
            // this part of the path was replaced.
            anchors_.push_back({current, part, *st});
            current = fd;
        }
        return current;
    }

    // Reads one entry and, for a folder, everything below it, and raises at the first thing out of
    // order. A null result means only that the entry itself is absent.
    std::unique_ptr<Node> node(int parent, const std::string& name, EntryKind kind) {
        const auto st = inspect(parent, name);
        if (!st) {
            return nullptr;
        }
        const std::string path = pathOf(parent, name);
        // Counted over the whole walk, not per folder, so the limit holds for all the places
        // together.
        if (++entries_ > maximumEntries) {
            failEntry(FailureKind::unsafeArtifact, path, &*st);
        }
        // Stricter than the rule for the folders passed through: the entry must be the user's own,
        // not root's, and any write permission for the group is refused.
        if (st->st_uid != uid_ || (st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            failEntry(FailureKind::unsafeArtifact, path, &*st);
        }
        const mode_t permissions = st->st_mode & 07777;
        std::optional<fs::UniqueFd> opened;
        if (isDirectoryKind(kind.kind)) {
            // Only these two roles may also be 0755; the other folders must be exactly 0700. The
            // special bits take part in the comparison, so 2700 is refused.
            const bool wide = kind.kind == Kind::groupRoot || kind.kind == Kind::modelInstallContents;
            if (!S_ISDIR(st->st_mode) || !(permissions == 0700 || (wide && permissions == 0755))) {
                failEntry(FailureKind::unsafeArtifact, path, &*st);
            }
            auto fd = fs::openDirectoryAt(parent, name);
            if (!fd) {
                failIO(fd.error(), path);
            }
            opened = std::move(*fd);
        } else if (kind.kind == Kind::socket) {
            if (!S_ISSOCK(st->st_mode) || st->st_nlink != 1) {
                failEntry(FailureKind::unsafeArtifact, path, &*st);
            }
        } else {
            // With a second hard link the content would live on under another name, so exactly one
            // is required. The size may equal the limit but not pass it.
            if (!S_ISREG(st->st_mode) || st->st_nlink != 1 || st->st_size < 0 || st->st_size > kind.maximumBytes ||
                !(permissions == 0600 || permissions == 0644) || (kind.isPrivate && permissions != 0600)) {
                failEntry(FailureKind::unsafeArtifact, path, &*st);
            }
            // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since it was
            // examined; the status comparison below then refuses it.
            auto fd = fs::openAt(parent, name, O_RDONLY | O_NONBLOCK);
            if (!fd) {
                failIO(fd.error(), path);
            }
            opened = std::move(*fd);
        }
        auto result = std::make_unique<Node>();
        result->parent = parent;
        result->name = name;
        result->metadata = *st;
        result->isDirectory = isDirectoryKind(kind.kind);
        result->isOSScaffold = isOSScaffoldKind(kind.kind);
        // A socket cannot be opened like a file, so this part runs only for folders and regular
        // files.
        if (opened) {
            const int fd = keep(std::move(*opened), path);
            auto now = fs::statFd(fd);
            if (!now) {
                failIO(now.error(), path);
            }
            if (!sameAnchor(*st, *now)) {
                failChanged(path);
            }
            if (!noAllowACL(fd)) {
                failACL(path);
            }
            result->fd = fd;
        }
        if (result->isDirectory) {
            for (const auto& childName : names(result->fd)) {
                if (kind.kind == Kind::groupScripts) {
                    // The system's alias to the scripts folder stays and is never followed.
                    if (childName != excludedGroupScriptAlias) {
                        failEntry(FailureKind::unknownArtifact, pathOf(result->fd, childName));
                    }
                    const auto alias = inspect(result->fd, childName);
                    // It must really be a link of the user's own; a folder or file under this name
                    // is refused.
                    if (!alias || !S_ISLNK(alias->st_mode) || alias->st_uid != uid_) {
                        failEntry(FailureKind::unsafeArtifact, pathOf(result->fd, childName));
                    }
                    result->exclusions.insert(childName);
                    continue;
                }
                // Taken by its name alone, without a look at its status. Its presence keeps the
                // group folder in place.
                if (kind.kind == Kind::groupRoot && childName == excludedGroupMetadata) {
                    result->exclusions.insert(childName);
                    continue;
                }
                const auto childKind = classify(childName, kind.kind);
                if (!childKind) {
                    failEntry(FailureKind::unknownArtifact, pathOf(result->fd, childName));
                }
                auto child = node(result->fd, childName, *childKind);
                // The name was listed a moment ago, so its absence now means that something else
                // is changing the folder.
                if (!child) {
                    failChanged(pathOf(result->fd, childName));
                }
                result->children.push_back(std::move(child));
            }
        }
        // Decided once the whole subtree is known, since an exclusion may lie below Library.
        // Without one nothing is preserved and the group folder can go completely.
        if (kind.kind == Kind::groupRoot && result->containsExcludedMetadata()) {
            result->preserveOSScaffolding();
        }
        return result;
    }

    // Looks up each folder passed through again, by name in its parent's descriptor. It runs
    // before each deletion, so a folder replaced on the way stops the removal at that point.
    void validateAnchors() const {
        for (const auto& anchor : anchors_) {
            const auto st = inspect(anchor.parent, anchor.name);
            if (!st || !sameAnchor(*st, anchor.status)) {
                failChanged(pathOf(anchor.parent, anchor.name));
            }
        }
    }

    // For a folder only identity, owner and mode count, as removing its children changes its
    // times. For files and sockets the link count, size and both times must match too; the ctime
    // shows a write even where the mtime was set back.
    void unchanged(const Node& node) const {
        const auto st = inspect(node.parent, node.name);
        if (!st || !sameAnchor(*st, node.metadata)) {
            failChanged(pathOf(node.parent, node.name));
        }
        const auto& was = node.metadata;
        if (!node.isDirectory && (st->st_nlink != was.st_nlink || st->st_size != was.st_size ||
                                  !sameTime(st->st_mtim, was.st_mtim) || !sameTime(st->st_ctim, was.st_ctim))) {
            failChanged(pathOf(node.parent, node.name));
        }
    }

    // Takes children before their folder, and each level repeats its checks right before it acts.
    // A failure therefore leaves what was not reached yet in place.
    void remove(const Node& node) const {
        validateAnchors();
        unchanged(node);
        if (!node.isDirectory) {
            if (auto removed = fs::unlinkAt(node.parent, node.name); !removed) {
                failIO(removed.error(), pathOf(node.parent, node.name));
            }
            syncParent(node.parent);
            // Catches a name that was made again right after the unlink.
            if (inspect(node.parent, node.name)) {
                failChanged(pathOf(node.parent, node.name));
            }
            return;
        }
        std::set<std::string> expected = node.exclusions;
        for (const auto& child : node.children) {
            expected.insert(child->name);
        }
        // An entry that appeared or went since the walk stops the removal before any child of this
        // folder is touched.
        if (names(node.fd) != expected) {
            failChanged(pathOf(node.fd));
        }
        if (node.preserve) {
            return;
        }
        // Example: a group folder holds a socket, the marker and a Library with the scripts alias
        // in it. Socket and marker go, `kept` becomes {Library}, and the folder stays with exactly
        // that.
        std::set<std::string> kept = node.exclusions;
        for (const auto& child : node.children) {
            remove(*child);
            if (child->preserve) {
                kept.insert(child->name);
            }
        }
        if (kept.empty()) {
            removeEmptyDirectory(node);
        } else if (names(node.fd) != kept) {
            failChanged(pathOf(node.fd));
        }
    }

    // Also used by cleanup for the product's root folder, whose children it has taken out one by
    // one. The listing must be empty by now.
    void removeEmptyDirectory(const Node& node) const {
        validateAnchors();
        unchanged(node);
        if (!names(node.fd).empty()) {
            failChanged(pathOf(node.fd));
        }
        if (auto removed = fs::removeDirectoryAt(node.parent, node.name); !removed) {
            failIO(removed.error(), pathOf(node.parent, node.name));
        }
        syncParent(node.parent);
        if (inspect(node.parent, node.name)) {
            failChanged(pathOf(node.parent, node.name));
        }
    }

private:
    struct Anchor {
        int parent;
        std::string name;
        struct stat status;
    };

    uid_t uid_;
    std::vector<fs::UniqueFd> descriptors_;
    std::vector<Anchor> anchors_;
    std::size_t entries_ = 0;

    // Takes ownership and returns the plain number, which is valid until the Walk ends; growth of
    // the vector moves the owners, not the numbers.
    int keep(fs::UniqueFd fd, const std::string& path) {
        descriptors_.push_back(std::move(fd));
        openPaths()[descriptors_.back().get()] = path;
        return descriptors_.back().get();
    }
};

// A home-relative place through the Layout's user table, as its parent folder and its own name.
struct Place {
    std::string parent;
    std::string name;
};

// Without a mapping the path is used as it stands. "a/b/c" gives parent "a/b" and name "c"; a
// single part gives an empty parent, which Walk::directory takes as the home itself.
Place place(std::string_view canonicalRelative) {
    const auto mapped = platform::layout::mapHomeRelativePath("~/" + std::string(canonicalRelative));
    const std::filesystem::path path(mapped.value_or(std::string(canonicalRelative)));
    return {path.parent_path().string(), path.filename().string()};
}

// Accepts only the plain form of an absolute path: "/home/ada" passes, while "/home/ada/",
// "/home//ada" and "/home/../ada" do not.
bool wellFormedHome(const std::string& home) {
    if (home.empty() || home.front() != '/' || home == "/" || home.back() == '/' ||
        home.find('\0') != std::string::npos || home.find("//") != std::string::npos) {
        return false;
    }
    for (const auto& part : splitPath(home)) {
        if (part == "." || part == "..") {
            return false;
        }
    }
    return true;
}

// A missing home counts as wrongUser, not as an I/O failure. Root's ownership has to be refused
// here, because Walk::directory lets root's folders pass.
int openHome(Walk& walk, const std::string& home) {
    const auto fd = walk.absoluteDirectory(home);
    if (!fd) {
        fail(FailureKind::wrongUser, 0, fmt::format("The home folder {} does not exist.", home));
    }
    auto st = fs::statFd(*fd);
    if (!st) {
        failIO(st.error(), home);
    }
    if (st->st_uid == 0) {
        fail(FailureKind::wrongUser, 0, fmt::format("The home folder {} belongs to root, not to the user.", home));
    }
    return *fd;
}

// Walks the places again from "/" with a Walk of its own, so the outcome is judged by where the
// paths lead now, not by the descriptors of the first pass. Failures raised directly here carry no
// explanation, so explain gives its general text.
void verifyFinal(Scope scope, const std::string& home, uid_t uid) {
    Walk walk(uid);
    const int homeFd = openHome(walk, home);
    const auto support = place(rootRelativePath);
    if (const auto parent = walk.directory(homeFd, support.parent)) {
        if (const auto root = walk.node(*parent, support.name, directoryKind(Kind::root))) {
            if (scope == Scope::all) {
                fail(FailureKind::unknownArtifact);
            }
            for (const auto& child : root->children) {
                if (child->name != "data") {
                    fail(FailureKind::unknownArtifact);
                }
                for (const auto& entry : child->children) {
                    // Under `installation` only these three names may remain in "data"; a write
                    // temporary or an interrupted model install still there is a failure.
                    if (!oneOf(entry->name, {"state.json", "models", "model-download"})) {
                        fail(FailureKind::unknownArtifact);
                    }
                }
            }
        }
    }
    for (const auto& folder : browser::NativeMessagingHosts::folders()) {
        if (const auto dir = walk.directory(homeFd, folder.folder)) {
            if (inspect(*dir, std::string(nativeManifestName))) {
                fail(FailureKind::unsafeArtifact);
            }
        }
    }
    const auto group = place(groupRelativePath);
    if (const auto parent = walk.directory(homeFd, group.parent)) {
        if (const auto container = walk.node(*parent, group.name, directoryKind(Kind::groupRoot))) {
            // Whatever is left must be preserved scaffolding, and an exclusion must be there to
            // account for it. An empty group folder passes the first test and fails the second.
            const bool allKept = std::all_of(container->children.begin(), container->children.end(),
                                             [](const auto& child) { return child->preserve; });
            if (!allKept || !container->containsExcludedMetadata()) {
                fail(FailureKind::unknownArtifact);
            }
        }
    }
    walk.validateAnchors();
}

// What the cleanup does: `check` walks and understands everything it would remove, and stops there
// (the application may still run, so its lock is not asked for).
enum class Mode { check, remove };

// Nothing is deleted until each place has been walked, so a refusal in the last one leaves the
// first untouched. Absent places are passed over, which lets a new run carry on after a partial
// removal.
void cleanup(Mode mode, Scope scope, const std::filesystem::path& homePath, const platform::layout::Layout& layout) {
    const uid_t uid = ::getuid();
    const std::string home = homePath.string();
    // Real and effective user must agree, so that the ownership checks and the kernel's access
    // checks concern the same user.
    if (uid == 0 || ::geteuid() != uid) {
        fail(FailureKind::wrongUser, 0, "The per-user clean-up runs only as the user whose files go.");
    }
    const auto expected = layout.homeOf(uid);
    // Compared as text: another spelling of the same folder is refused too.
    if (!expected || expected->string() != home || !wellFormedHome(home)) {
        fail(FailureKind::wrongUser, 0,
             fmt::format("{} is not the home folder that the password database gives uid {}.", home, uid));
    }

    Walk walk(uid);
    const int homeFd = openHome(walk, home);

    // Everything is walked and understood before anything goes.
    const auto support = place(rootRelativePath);
    const auto supportParent = walk.directory(homeFd, support.parent);
    std::unique_ptr<Node> root;
    if (supportParent) {
        root = walk.node(*supportParent, support.name, directoryKind(Kind::root));
    }
    if (root && mode == Mode::remove) {
        // The lock is taken on the descriptor that the walk has already checked. Where the folder
        // or the lock file is absent, none is asked for.
        if (const auto* coordination = root->child("coordination")) {
            if (const auto* lock = coordination->child(storage::QuenlithSafeStorage::guiWriterLockName)) {
                // The application holds this lock while it runs; ours lasts until the walk ends.
                if (!storage::QuenlithSafeStorage::acquireGUIWriterLock(lock->fd)) {
                    fail(FailureKind::writerActive, 0,
                         "Quenlith is still open for this user. Quit it and run the removal again.");
                }
            }
        }
    }
    // Holds one node for each browser folder that exists and contains the manifest. The browser
    // folders themselves stay.
    std::vector<std::unique_ptr<Node>> manifests;
    for (const auto& folder : browser::NativeMessagingHosts::folders()) {
        if (const auto dir = walk.directory(homeFd, folder.folder)) {
            if (auto manifest = walk.node(*dir, std::string(nativeManifestName), fileKind(65'536, false))) {
                manifests.push_back(std::move(manifest));
            }
        }
    }
    const auto group = place(groupRelativePath);
    std::unique_ptr<Node> container;
    if (const auto parent = walk.directory(homeFd, group.parent)) {
        container = walk.node(*parent, group.name, directoryKind(Kind::groupRoot));
    }
    walk.validateAnchors();
    if (mode == Mode::check) {
        return;
    }

    for (const auto& manifest : manifests) {
        walk.remove(*manifest);
    }
    if (container) {
        walk.remove(*container);
    }
    if (root) {
        bool keepsData = false;
        for (const auto& child : root->children) {
            // Left for last, so that the lock file stays in place while the other folders go.
            if (child->name == "coordination") {
                continue;
            }
            // "cache" goes under both scopes, "data" as a whole only under `all`.
            if (scope == Scope::all || child->name == "cache") {
                walk.remove(*child);
                continue;
            }
            // "data" under `installation`: only interrupted model installs and write temporaries go.
            keepsData = true;
            for (const auto& entry : child->children) {
                // The prefix is enough here, as classify has already required the UUID behind it.
                if (entry->name.starts_with(modelInstallPrefix) || entry->name.starts_with(temporaryPrefix)) {
                    walk.remove(*entry);
                }
            }
        }
        // The lock file goes while the lock is still held.
        if (const auto* coordination = root->child("coordination")) {
            walk.remove(*coordination);
        }
        // Stays false under `all`, and under `installation` when there was no "data" folder; the
        // root folder then goes as well.
        if (keepsData) {
            if (names(root->fd) != std::set<std::string>{"data"}) {
                fail(FailureKind::unknownArtifact);
            }
        } else {
            walk.removeEmptyDirectory(*root);
        }
    }
    // A look through the folders held open since the walk, before verifyFinal goes by path once
    // more.
    for (const auto& manifest : manifests) {
        if (inspect(manifest->parent, manifest->name)) {
            fail(FailureKind::unsafeArtifact);
        }
    }
    if (scope == Scope::all && supportParent && inspect(*supportParent, support.name)) {
        fail(FailureKind::unsafeArtifact);
    }
    walk.validateAnchors();
    // Runs while the first walk is still alive, so a writer lock taken above is still held.
    verifyFinal(scope, home, uid);
}

} // namespace

// The number appears only for io: errno 13 gives "io(13)".
std::string describe(const Failure& failure) {
    switch (failure.kind) {
    case FailureKind::io:
        return "io(" + std::to_string(failure.error) + ")";
    case FailureKind::wrongUser:
        return "wrongUser";
    case FailureKind::unsafeArtifact:
        return "unsafeArtifact";
    case FailureKind::unknownArtifact:
        return "unknownArtifact";
    case FailureKind::writerActive:
        return "writerActive";
    }
    return "unknown";
}

// A written explanation wins. Without one, unknownArtifact gives "the clean-up failed
// (unknownArtifact).".
std::string explain(const Failure& failure) {
    return failure.explanation.empty() ? "the clean-up failed (" + describe(failure) + ")." : failure.explanation;
}

// The scope passed on has no effect, as check mode returns before it is read. The check therefore
// covers the user's data too, even when the removal that follows will keep it.
std::expected<void, Failure> check(const std::filesystem::path& home, const platform::layout::Layout& layout) {
    try {
        cleanup(Mode::check, Scope::all, home, layout);
        return {};
    } catch (const Raised& raised) {
        return std::unexpected(raised.failure);
    }
}

// A failure can come after some entries are gone, and nothing is put back; the next run walks what
// is left.
std::expected<void, Failure> run(Scope scope, const std::filesystem::path& home,
                                 const platform::layout::Layout& layout) {
    try {
        cleanup(Mode::remove, scope, home, layout);
        return {};
    } catch (const Raised& raised) {
        return std::unexpected(raised.failure);
    }
}

} // namespace quenlith::lifecycle::QuenlithUserStorageCleanup

namespace quenlith::lifecycle {

// Each kind of failure becomes the same unsafeState error, so the cause survives only in the text
// from explain.
PolicyLifecycleResult<void> QuenlithUserStorageCleanupService::run(Scope scope,
                                                                   const std::filesystem::path& home) const {
    auto cleaned = QuenlithUserStorageCleanup::run(scope, home, layout_);
    if (!cleaned) {
        return std::unexpected(PolicyLifecycleError::unsafeState(
            fmt::format("The product's files in {} could not all be removed: {} Once that is mended, run the removal "
                        "again to finish it.",
                        home.string(), QuenlithUserStorageCleanup::explain(cleaned.error()))));
    }
    return {};
}

// The message can say that nothing was removed because check mode returns before the first
// deletion.
PolicyLifecycleResult<void> QuenlithUserStorageCleanupService::check(const std::filesystem::path& home) const {
    auto checked = QuenlithUserStorageCleanup::check(home, layout_);
    if (!checked) {
        return std::unexpected(PolicyLifecycleError::unsafeState(
            fmt::format("The removal cannot take the product's files out of {} safely: {} Nothing was removed; "
                        "run the removal again once that is mended.",
                        home.string(), QuenlithUserStorageCleanup::explain(checked.error()))));
    }
    return {};
}

} // namespace quenlith::lifecycle
