// The manager's file rules: the owned-file open, sizes, digests and the removal validators.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <span>

#include "model/download/model_download_manager.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/io.hpp"
#include "platform/fs/path_component.hpp"

namespace quenlith::model {
namespace {

// The folder and the last component of an absolute path.
std::pair<std::string, std::string> split(const std::string& path) {
    const auto slash = path.find_last_of('/');
    // With no slash, or only a leading one, the folder is "/": both "x" and "/x" give {"/", "x"},
    // while "/a/b" gives {"/a", "b"}.
    if (slash == std::string::npos || slash == 0) {
        return {"/", path.substr(slash == std::string::npos ? 0 : 1)};
    }
    return {path.substr(0, slash), path.substr(slash + 1)};
}

} // namespace

// The name is looked up below the folder's open descriptor, so swapping the folder's path in
// between cannot redirect the open. Every failure, a missing file as much as a refused one, gives
// an empty descriptor.
platform::fs::UniqueFd ModelDownloadManager::openModelFile(const std::string& path, bool writing, bool create) {
    const auto [folder, name] = split(path);
    if (!platform::fs::isSinglePathComponent(name)) {
        return {};
    }
    auto parent = storage_.openExistingDirectory(storage::QuenlithSafeStorage::Directory{folder});
    if (!parent) {
        return {};
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO of that name. O_CREAT without O_TRUNC
    // leaves an existing file's content in place.
    const int flags = O_NONBLOCK | (writing ? O_RDWR : O_RDONLY) | (create ? O_CREAT : 0);
    auto file = platform::fs::openAt(parent->get(), name, flags, 0600);
    if (!file || !storage::QuenlithSafeStorage::protectOwnedRegularFile(file->get())) {
        return {};
    }
    return std::move(*file);
}

// None compares unequal to every number, so callers test the result against the expected size
// directly, and a missing or refused file counts as a mismatch.
std::optional<std::int64_t> ModelDownloadManager::regularFileSize(const std::string& path) {
    const auto fd = openModelFile(path, false, false);
    if (!fd) {
        return std::nullopt;
    }
    const auto st = platform::fs::statFd(fd.get());
    if (!st) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(st->st_size);
}

bool ModelDownloadManager::isRegularFile(const std::string& path) { return openModelFile(path, false, false).valid(); }

// Hashes from the descriptor's current position, which must be the start for a whole-file digest.
// None means a read error or a shutdown; installVerifiedArchive() asks shuttingDown() again to
// tell them apart.
std::optional<std::string> ModelDownloadManager::sha256Of(int fd) {
    platform::crypto::Sha256 digest;
    // Left uninitialised: every byte hashed was read first.
    const std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(digestBlockBytes)]);
    const std::span<char> block(buffer.get(), static_cast<std::size_t>(digestBlockBytes));
    for (;;) {
        // Fill the block, so each hashed piece is a whole block until the end of the file.
        std::size_t filled = 0;
        while (filled < block.size()) {
            auto n = platform::fs::readSome(fd, block.data() + filled, block.size() - filled);
            if (!n) {
                return std::nullopt;
            }
            if (*n == 0) {
                break;
            }
            filled += *n;
        }
        if (filled == 0) {
            break;
        }
        if (shuttingDown()) {
            return std::nullopt;
        }
        digest.update(block.data(), filled);
        // A short block means the end was reached: 10 MiB is hashed as 4, 4 and 2 MiB and stops
        // here, while 8 MiB needs a third pass that reads nothing and leaves above.
        if (filled < block.size()) {
            break;
        }
    }
    const auto value = digest.finish();
    return platform::crypto::hexLower(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

std::optional<std::string> ModelDownloadManager::sha256File(const std::string& path) {
    const auto fd = openModelFile(path, false, false);
    if (!fd) {
        return std::nullopt;
    }
    return sha256Of(fd.get());
}

// Checks only and deletes nothing. A missing folder passes, since there is nothing to remove, and
// so does one with just some of the allowed names; one foreign, non-regular or other user's entry
// refuses the whole folder.
bool ModelDownloadManager::validateOwnedDirectoryForRemoval(int parentFd, const std::string& name,
                                                            const std::set<std::string>& allowed) {
    const auto st = platform::fs::statAt(parentFd, name);
    if (!st) {
        return st.error() == ENOENT;
    }
    if (!S_ISDIR(st->st_mode) || st->st_uid != ::geteuid()) {
        return false;
    }
    const auto folder = platform::fs::openDirectoryAt(parentFd, name);
    if (!folder) {
        return false;
    }
    // Names in a folder are unique, so one entry more than allowed.size() already proves a foreign
    // one and the listing can stop there.
    const auto listing = platform::fs::listDirectory(folder->get(), allowed.size() + 1);
    if (!listing || listing->truncated) {
        return false;
    }
    for (const auto& entry : listing->entries) {
        const auto entryStat = platform::fs::statAt(folder->get(), entry.name);
        if (!allowed.contains(entry.name) || !entryStat || !S_ISREG(entryStat->st_mode) ||
            entryStat->st_uid != ::geteuid()) {
            return false;
        }
    }
    return true;
}

// Accepts a tree whose extraction was cut short: Manifest.json, Contents or both may be absent.
// Here a missing folder fails. A refusal makes cleanupStaleExtractionDirectories() fail, which
// ends the job before it downloads.
bool ModelDownloadManager::validateExtractionTreeForRemoval(int parentFd, const std::string& name) {
    const auto st = platform::fs::statAt(parentFd, name);
    if (!st || !S_ISDIR(st->st_mode) || st->st_uid != ::geteuid()) {
        return false;
    }
    const auto folder = platform::fs::openDirectoryAt(parentFd, name);
    if (!folder) {
        return false;
    }
    const auto listing = platform::fs::listDirectory(folder->get(), 3);
    if (!listing || listing->truncated) {
        return false;
    }
    std::set<std::string> catalogue;
    for (const auto& spec : deps_.configuration.specs) {
        catalogue.insert(spec.file);
    }
    for (const auto& entry : listing->entries) {
        if (entry.name == "Manifest.json") {
            const auto manifest = platform::fs::statAt(folder->get(), entry.name);
            if (!manifest || !S_ISREG(manifest->st_mode) || manifest->st_uid != ::geteuid()) {
                return false;
            }
        } else if (entry.name == "Contents") {
            // Contents must be flat: a subfolder in it is not a regular file and refuses the whole
            // tree.
            if (!validateOwnedDirectoryForRemoval(folder->get(), entry.name, catalogue)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

} // namespace quenlith::model
