/*
 * Opens directories by walking from the filesystem root one component at a time, judging each
 * folder before going through it. A path is first split into plain names; each name is then opened
 * relative to the descriptor of the folder just checked, so the folder that was judged is the one
 * used for the next step. Folders above the product's own are checked but not altered, while
 * product folders must be private to the user and can be created or repaired on request. The
 * public openers differ only in those two choices and in how they report a missing folder.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/fs/acl.hpp"
#include "platform/fs/at.hpp"
#include "storage/quenlith_owner_controlled_folder.hpp"
#include "storage/quenlith_safe_storage.hpp"

namespace quenlith::storage {
namespace fs = platform::fs;
namespace {

// The path's components, or none when the path is not one a walk may take.
std::optional<std::vector<std::string>> components(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Empty pieces from doubled or trailing slashes are dropped, so "/a//b/" gives "a" and "b".
    // The root alone gives no parts and is refused below.
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) {
            parts.emplace_back(path.substr(start, end - start));
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    if (parts.empty()) {
        return std::nullopt;
    }
    for (const auto& part : parts) {
        // Dot names are refused rather than resolved, since stepping up would break the rule that
        // each component lies inside the one before it. Names are limited to 255 bytes.
        if (part == "." || part == ".." || part.size() >= 256) {
            return std::nullopt;
        }
    }
    return parts;
}

// Rebuilds a path with single slashes and no trailing one, the same form in which openDirectory
// grows pathSoFar.
std::string joinedPath(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        out += '/';
        out += part;
    }
    return out;
}

// The set-id and sticky bits lie outside this mask, so a folder with mode 02700 still compares
// equal to 0700.
constexpr mode_t kPermissionBits = 0777;

} // namespace

QuenlithSafeStorage::Directory QuenlithSafeStorage::Directory::appending(std::string_view component) const {
    // An unresolved base stays empty through every append. Without this, adding "data" would
    // produce "/data", a real path outside the user's folder.
    if (path.empty()) {
        return {};
    }
    std::string out = path;
    if (out.back() != '/') {
        out += '/';
    }
    out += component;
    return {out};
}

// If the folder cannot be resolved or split, the base stays empty. Construction still succeeds,
// and the failure appears later as an unsafe-directory error from openDirectory.
QuenlithSafeStorage::QuenlithSafeStorage(platform::layout::Layout layout) : layout_(std::move(layout)) {
    auto folder = layout_.resolveForUser(::geteuid(), "~/Library/Application Support/Quenlith");
    if (folder) {
        // Kept in the walk's own spelling so the product-directory test compares like with like.
        if (auto parts = components(folder->string())) {
            applicationSupport_ = Directory{joinedPath(*parts)};
        }
    }
}

bool QuenlithSafeStorage::isProductDirectory(const std::string& pathSoFar, bool last) const {
    // The final component is held to the product's rules wherever it lies, even outside the
    // per-user folder.
    if (last) {
        return true;
    }
    const std::string& base = applicationSupport_.path;
    if (base.empty()) {
        return false;
    }
    // The slash test stops a sibling from matching by prefix: with base "/h/Quenlith",
    // "/h/Quenlith/data" belongs to the product and "/h/Quenlith2" does not.
    return pathSoFar == base || (pathSoFar.size() > base.size() && pathSoFar.starts_with(base) &&
                                 pathSoFar[base.size()] == '/');
}

// Failures come in two kinds: io errors carry an errno, which callers use to recognise a missing
// component through ENOENT, and unsafe-directory errors mean that a folder was reached but not
// accepted. The caller owns the returned descriptor.
QuenlithSafeStorage::Result<fs::UniqueFd> QuenlithSafeStorage::openDirectory(const Directory& directory, bool create,
                                                                             bool repairingMetadata) const {
    const auto parts = components(directory.path);
    if (!parts) {
        return std::unexpected(QuenlithSafeStorageError::unsafeDirectory());
    }
    auto root = fs::openTraversableDirectoryAt(AT_FDCWD, "/");
    if (!root) {
        return std::unexpected(QuenlithSafeStorageError::io("open filesystem root", root.error()).at("/"));
    }
    const uid_t euid = ::geteuid();
    fs::UniqueFd parent = std::move(*root);
    std::string pathSoFar;
    for (std::size_t i = 0; i < parts->size(); ++i) {
        const std::string& name = (*parts)[i];
        pathSoFar += '/';
        pathSoFar += name;
        const bool last = i + 1 == parts->size();
        const bool product = isProductDirectory(pathSoFar, last);
        // A folder above the product's own is only passed through: it needs search permission alone
        // (root's 0711 /home). The product's folders are listed, locked and synced, so read too.
        const auto open = [&] {
            return product ? fs::openDirectoryAt(parent.get(), name) : fs::openTraversableDirectoryAt(parent.get(), name);
        };
        const auto unsafe = [&](const struct stat* status) {
            return std::unexpected(QuenlithSafeStorageError::unsafeDirectory().at(
                pathSoFar, status ? unsafeFolderExplanation(pathSoFar, *status, euid) : std::string()));
        };
        auto opened = open();
        if (!opened && opened.error() == ENOENT && create) {
            auto made = fs::mkdirAt(parent.get(), name, 0700);
            // EEXIST means that another process made the folder after the first open. It is then
            // opened and judged like any existing folder, as is one created here.
            if (!made && made.error() != EEXIST) {
                return std::unexpected(
                    QuenlithSafeStorageError::io("create persistent-record directory component", made.error()).at(pathSoFar));
            }
            opened = open();
        }
        if (!opened) {
            return std::unexpected(
                QuenlithSafeStorageError::io("open persistent-record directory component", opened.error()).at(pathSoFar));
        }
        fs::UniqueFd current = std::move(*opened);

        auto found = fs::statFd(current.get());
        if (!found) {
            return unsafe(nullptr);
        }
        // Root is accepted as an owner so that system folders on the way can be passed; product
        // folders are restricted to the user further down.
        if (!S_ISDIR(found->st_mode) || (found->st_uid != 0 && found->st_uid != euid)) {
            return unsafe(&*found);
        }
        const bool ownedByUser = found->st_uid == euid;

        // A product directory of the user may have its extended entries stripped before judging.
        if (product && ownedByUser && repairingMetadata) {
            const auto state = fs::extendedACLState(current.get());
            if (!state.valid) {
                return unsafe(nullptr);
            }
            if (state.hasEntries && !fs::stripExtendedACL(current.get())) {
                return unsafe(nullptr);
            }
            // The state is read again because a successful strip call alone is not taken as proof
            // that no entries remain.
            const auto after = fs::extendedACLState(current.get());
            if (!after.valid || after.hasEntries) {
                return unsafe(nullptr);
            }
        }
        const auto acl = fs::extendedACLState(current.get());
        if (!acl.valid) {
            return unsafe(nullptr);
        }
        // Linux shows an access list's mask in the group bits, so the mode is read again once the
        // list pass is done; the mode itself is still judged as found, before any repair of it.
        found = fs::statFd(current.get());
        if (!found) {
            return unsafe(nullptr);
        }
        // Nobody else may write into it, and a folder that is not root's grants nobody else access
        // through its access-control lists.
        if (!isOwnerControlledFolder(*found)) {
            return unsafe(&*found);
        }
        // Folders owned by root are exempt from this test; for the others, a single allowing entry
        // is enough for refusal.
        if (found->st_uid != 0 && acl.hasAllow) {
            return unsafe(nullptr);
        }
        if (product) {
            if (!ownedByUser) {
                return unsafe(&*found);
            }
            // With repair, a folder found at 0755 is narrowed to 0700. Without it, the same folder
            // is left untouched and fails the mode test below.
            if (repairingMetadata) {
                if (!fs::stripExtendedACL(current.get()) || !fs::changeMode(current.get(), 0700)) {
                    return unsafe(nullptr);
                }
            } else if (acl.hasEntries) {
                return unsafe(nullptr);
            }
            // The mode is read back from the descriptor, so both the repairing and the
            // non-repairing case must end at exactly 0700.
            auto again = fs::statFd(current.get());
            if (!again || (again->st_mode & kPermissionBits) != 0700) {
                return unsafe(nullptr);
            }
        }
        // The checked folder becomes the base for the next name, and the previous descriptor is
        // released. After the last round, this is the requested directory.
        parent = std::move(current);
    }
    return parent;
}

QuenlithSafeStorage::Result<fs::UniqueFd> QuenlithSafeStorage::openExistingDirectory(const Directory& directory) const {
    return openDirectory(directory, false, false);
}

QuenlithSafeStorage::Result<fs::UniqueFd> QuenlithSafeStorage::openPreparedDirectory(const Directory& directory) const {
    return openDirectory(directory, true, true);
}

// Keeps only the effects of the walk: the descriptor is closed on return, so a later operation
// opens and checks the directory afresh.
QuenlithSafeStorage::Result<void> QuenlithSafeStorage::prepare(const Directory& directory) const {
    auto fd = openDirectory(directory, true, true);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return {};
}

// This is not a pure query, since the walk may tighten product folders. Only ENOENT becomes false;
// another failure, such as denied permission, is returned as an error.
QuenlithSafeStorage::Result<bool> QuenlithSafeStorage::existingDirectoryIsSafe(const Directory& directory) const {
    auto fd = openDirectory(directory, false, true);
    if (fd) {
        return true;
    }
    if (fd.error().kind == QuenlithSafeStorageError::Kind::io && fd.error().errorNumber == ENOENT) {
        return false;
    }
    return std::unexpected(fd.error());
}

// Resolves symbolic links, which openDirectory does not follow, so that a linked path can be
// turned into one it can walk. Ownership and mode are not judged here.
QuenlithSafeStorage::Result<std::string> QuenlithSafeStorage::resolveExistingDirectory(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
        return std::unexpected(QuenlithSafeStorageError::unsafeDirectory());
    }
    auto resolved = fs::realPath(std::string(path));
    if (!resolved) {
        return std::unexpected(QuenlithSafeStorageError::io("resolve existing directory", resolved.error()));
    }
    return *resolved;
}

bool QuenlithSafeStorage::protectOwnedRegularFile(int fd) {
    auto st = fs::statFd(fd);
    // These checks precede any change. The link count matters because mode and access list belong
    // to the file itself, so changing them would also affect its other names.
    if (!st || !S_ISREG(st->st_mode) || st->st_uid != ::geteuid() || st->st_nlink != 1) {
        return false;
    }
    // The access list goes first: while one is present, the group bits set by a mode change act on
    // its mask rather than on the group's own permission.
    return fs::stripExtendedACL(fd) && fs::changeMode(fd, 0600).has_value();
}

} // namespace quenlith::storage
