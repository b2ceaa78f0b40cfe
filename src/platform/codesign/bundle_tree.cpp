/*
 * Lists what an open bundle folder holds and gives each regular file its SHA-256, refusing links
 * and special files. walkBundleTree starts walkFolder at depth 0; it descends folder by folder and
 * gathers the entries of all levels in one shared Walk. A file's digest comes from the optional
 * cache or from digestOpenFile, which reads through the open descriptor and stores a result only
 * if the file held still meanwhile. The first failure ends the whole walk, so a caller gets either
 * the complete sorted list or one error.
 */
#include "platform/codesign/bundle_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/codesign/file_digest_cache.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/io.hpp"

namespace quenlith::platform::codesign {
namespace {

constexpr std::size_t kMaximumBundleEntries = 100000;
// The bundle folder itself is depth 0, so a folder 64 levels below it is still listed and one at
// level 65 is refused.
constexpr int kMaximumBundleDepth = 64;
constexpr std::size_t kReadChunk = 1 << 16;

// Only EACCES and EPERM become accessDenied; other numbers, ELOOP and ENOENT among them, come out
// as ioError. A caller that wants ELOOP reported as an unsafe entry has to test for it first, as
// walkFolder does.
CodeSigningError ioFailure(const std::string& what, int error) {
    return CodeSigningError{error == EACCES || error == EPERM ? CodeSigningErrorCode::accessDenied
                                                              : CodeSigningErrorCode::ioError,
                            what + ": " + std::strerror(error)};
}

CodeSigningError unsafe(const std::string& path) {
    return CodeSigningError{CodeSigningErrorCode::unsafeEntry,
                            "the bundle holds " + path + ", which is neither a regular file nor a folder"};
}

// One instance serves the whole recursion. The cache is borrowed and may be null, in which case
// each file is hashed.
struct Walk {
    FileDigestCache* cache;
    std::vector<TreeEntry> entries;
};

std::expected<void, CodeSigningError> walkFolder(Walk& walk, int folderFd, const std::string& prefix, int depth) {
    if (depth > kMaximumBundleDepth) {
        return std::unexpected(CodeSigningError{CodeSigningErrorCode::unsafeEntry, "the bundle is nested too deeply"});
    }
    auto listing = fs::listDirectory(folderFd, kMaximumBundleEntries + 1);
    if (!listing) {
        return std::unexpected(ioFailure("cannot list " + (prefix.empty() ? std::string(".") : prefix), listing.error()));
    }
    for (const auto& item : listing->entries) {
        // Files and folders of all levels count together, because each level appends to the same
        // list: exactly 100000 entries pass and the next one fails.
        if (walk.entries.size() >= kMaximumBundleEntries) {
            return std::unexpected(
                CodeSigningError{CodeSigningErrorCode::unsafeEntry, "the bundle holds more than 100000 entries"});
        }
        // Paths are relative to the bundle and have no leading slash: the empty prefix at the top
        // gives "Contents", the level below it "Contents/MacOS".
        const std::string path = prefix.empty() ? item.name : prefix + "/" + item.name;
        // The folder's own entry goes in ahead of its contents, so an empty folder is listed and
        // counted too.
        const auto descend = [&](int childFd) {
            walk.entries.push_back(TreeEntry{path, true, {}, {}});
            return walkFolder(walk, childFd, path, depth + 1);
        };
        // A folder the listing names is opened at once, without following a link and only if it is a
        // folder: its status is of no use. One replaced by something else since is inspected below.
        if (item.type == DT_DIR) {
            auto child = fs::openDirectoryAt(folderFd, item.name);
            if (child) {
                if (auto inner = descend(child->get()); !inner) {
                    return inner;
                }
                continue;
            }
            if (child.error() == ELOOP) {
                return std::unexpected(unsafe(path));
            }
            // ENOTDIR goes on to the status check: the name was a folder when listed and is
            // something else now, perhaps a regular file that can still be hashed.
            if (child.error() != ENOTDIR) {
                return std::unexpected(ioFailure("cannot open " + path, child.error()));
            }
        }
        // Folders can turn up here as well, since some file systems list their entries as
        // DT_UNKNOWN.
        auto st = fs::statAt(folderFd, item.name);
        if (!st) {
            return std::unexpected(ioFailure("cannot inspect " + path, st.error()));
        }
        if (S_ISDIR(st->st_mode)) {
            auto child = fs::openDirectoryAt(folderFd, item.name);
            if (!child) {
                if (child.error() == ELOOP || child.error() == ENOTDIR) {
                    return std::unexpected(unsafe(path));
                }
                return std::unexpected(ioFailure("cannot open " + path, child.error()));
            }
            if (auto inner = descend(child->get()); !inner) {
                return inner;
            }
            continue;
        }
        if (!S_ISREG(st->st_mode)) {
            return std::unexpected(unsafe(path));
        }
        // A file whose identity (device, inode, size, times) was hashed before need not be opened:
        // the status just taken names the very file the kept digest belongs to.
        if (walk.cache != nullptr) {
            if (auto known = walk.cache->find(*st, static_cast<std::uint64_t>(st->st_size))) {
                walk.entries.push_back(TreeEntry{path, false, *st, std::move(*known)});
                continue;
            }
        }
        // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since its status
        // was taken; the second type check below then refuses it.
        auto file = fs::openAt(folderFd, item.name, O_RDONLY | O_NONBLOCK);
        if (!file) {
            if (file.error() == ELOOP) {
                return std::unexpected(unsafe(path));
            }
            return std::unexpected(ioFailure("cannot open " + path, file.error()));
        }
        // The name may stand for another file by now, so type, size and identity are taken anew
        // from the descriptor that gets hashed. This status, not the earlier one, goes into the
        // entry.
        auto opened = fs::statFd(file->get());
        if (!opened) {
            return std::unexpected(ioFailure("cannot inspect " + path, opened.error()));
        }
        if (!S_ISREG(opened->st_mode)) {
            return std::unexpected(unsafe(path));
        }
        auto digest = digestOpenFile(file->get(), *opened, static_cast<std::uint64_t>(opened->st_size), walk.cache);
        if (!digest) {
            return std::unexpected(digest.error());
        }
        walk.entries.push_back(TreeEntry{path, false, *opened, std::move(*digest)});
    }
    return {};
}

} // namespace

// Reads from offset 0 whatever the descriptor's own position, in pieces of at most 64 KiB: 70000
// bytes take one piece of 65536 and one of 4464 when the reads come back full. With `bytes` 0
// nothing is read and the digest is that of empty input.
std::expected<std::string, CodeSigningError> digestOpenFile(int fd, const struct stat& st, std::uint64_t bytes,
                                                            FileDigestCache* cache) {
    if (cache != nullptr) {
        if (auto known = cache->find(st, bytes)) {
            return *known;
        }
    }
    crypto::Sha256 hash;
    std::string buffer(kReadChunk, '\0');
    std::uint64_t done = 0;
    while (done < bytes) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, bytes - done));
        const auto n = fs::readSomeAt(fd, buffer.data(), want, done);
        if (!n) {
            return std::unexpected(ioFailure("cannot read a sealed file", n.error()));
        }
        // The expected length came from an earlier status, so an early end means the file shrank.
        // Going on would loop forever, as `done` would no longer grow.
        if (*n == 0) {
            return std::unexpected(CodeSigningError{CodeSigningErrorCode::resourceModified,
                                                    "a sealed file became shorter while it was read"});
        }
        hash.update(buffer.data(), *n);
        done += *n;
    }
    const auto digest = hash.finish();
    std::string hex = crypto::hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    // Kept only when the file's identity held while it was read: its bytes may otherwise be neither
    // the old ones nor the new.
    struct stat after {};
    if (cache != nullptr && ::fstat(fd, &after) == 0 && fs::stableIdentity(st, after)) {
        cache->store(st, bytes, hex);
    }
    return hex;
}

std::expected<std::vector<TreeEntry>, CodeSigningError> walkBundleTree(int bundleFd, FileDigestCache* cache) {
    Walk walk{cache, {}};
    auto walked = walkFolder(walk, bundleFd, "", 0);
    if (!walked) {
        return std::unexpected(walked.error());
    }
    // A folder sorts ahead of its contents but not always right before them: "a.b" falls between
    // "a" and "a/x", because '.' is a smaller byte than '/'.
    std::sort(walk.entries.begin(), walk.entries.end(),
              [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
    return std::move(walk.entries);
}

} // namespace quenlith::platform::codesign
