/*
 * Turns a directory entry and all that lies below it into a flat, ordered list of records, and
 * reduces such a list to one digest. Each description runs on a fresh walker whose recursion
 * shares one list, one entry count and one byte total, so the limits hold for the tree as a whole.
 * The first refusal ends the recursion and travels up as text, and the partial list is dropped.
 * The digest depends on the order of the list, so the walk has to produce the same order each
 * time.
 */
#include "storage/quenlith_kept_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/io.hpp"

namespace quenlith::storage {

namespace fs = platform::fs;

namespace {

// Pipes, sockets and devices fall through to 'o'; the walk records them without opening them.
char keptTypeOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return 'd';
    }
    if (S_ISREG(mode)) {
        return 'f';
    }
    return S_ISLNK(mode) ? 'l' : 'o';
}

// Good for one description: list and totals are never reset. The limits are held by reference and
// must outlive the walker.
class KeptTreeWalk {
public:
    explicit KeptTreeWalk(const KeptTreeLimits& limits) : limits_(limits) {}

    // Adds the entry before its children, then calls itself for each child with the folder's own
    // descriptor as the new parent. That descriptor stays open until the children are done, so
    // open descriptors grow with depth.
    std::expected<void, std::string> walk(int parentFd, const std::string& name, const std::string& path, int depth) {
        // The described entry has depth 0, so with a limit of 64 an entry 64 levels below it
        // passes and one at 65 is refused.
        if (depth > limits_.maximumDepth) {
            return std::unexpected(fmt::format("{} is nested deeper than {} folders", shown(path, name),
                                               limits_.maximumDepth));
        }
        // The described entry counts too: a limit of 65536 leaves room for 65535 entries below it.
        if (++count_ > limits_.maximumEntries) {
            return std::unexpected(fmt::format("it holds more than {} entries", limits_.maximumEntries));
        }
        const auto st = fs::statAt(parentFd, name);
        if (!st) {
            return std::unexpected(fmt::format("{} cannot be examined: {}", shown(path, name), std::strerror(st.error())));
        }
        KeptEntry entry;
        entry.path = path;
        entry.type = keptTypeOf(st->st_mode);
        entry.owner = st->st_uid;
        entry.mode = st->st_mode & 07777;
        entry.device = st->st_dev;
        entry.inode = st->st_ino;
        if (entry.type == 'l') {
            std::array<char, 4096> text{};
            // readlinkat adds no terminator and cuts long text silently, so a completely filled
            // buffer counts as a failure; the longest text accepted is 4095 bytes.
            const auto length = ::readlinkat(parentFd, name.c_str(), text.data(), text.size());
            if (length < 0 || static_cast<std::size_t>(length) >= text.size()) {
                return std::unexpected(fmt::format("{} cannot be read", shown(path, name)));
            }
            entry.content.assign(text.data(), static_cast<std::size_t>(length));
            entries_.push_back(std::move(entry));
            return {};
        }
        if (entry.type == 'f') {
            auto digest = fileDigest(parentFd, name, *st);
            if (!digest) {
                return std::unexpected(fmt::format("{} {}", shown(path, name), digest.error()));
            }
            entry.size = static_cast<std::uint64_t>(st->st_size);
            entry.content = std::move(*digest);
            entries_.push_back(std::move(entry));
            return {};
        }
        entries_.push_back(std::move(entry));
        if (!S_ISDIR(st->st_mode)) {
            return {};
        }
        auto folder = fs::openDirectoryAt(parentFd, name);
        // The name is looked up a second time by the open, so the opened folder must be the one
        // examined above. A failed open becomes EBADF here, which lets one test cover both cases.
        const auto opened = folder ? fs::statFd(folder->get()) : fs::Result<struct stat>(std::unexpected(EBADF));
        if (!opened || !fs::sameFile(*st, *opened)) {
            return std::unexpected(fmt::format("{} cannot be opened", shown(path, name)));
        }
        // A truncated listing is refused, because the names left out would be missing from the
        // description.
        const auto listing = fs::listDirectory(folder->get(), limits_.maximumEntries + 1);
        if (!listing || listing->truncated) {
            return std::unexpected(fmt::format("{} cannot be listed", shown(path, name)));
        }
        std::vector<std::string> names;
        for (const auto& child : listing->entries) {
            names.push_back(child.name);
        }
        // Directory order varies between file systems, and without sorting the same tree could
        // give different digests.
        std::sort(names.begin(), names.end());
        for (const auto& child : names) {
            if (auto walked = walk(folder->get(), child, path.empty() ? child : path + "/" + child, depth + 1);
                !walked) {
                return walked;
            }
        }
        return {};
    }

    // Moves the list out, so call it once, after a walk that succeeded.
    std::vector<KeptEntry> take() { return std::move(entries_); }

private:
    // The described entry has an empty path, so messages name it by its own name.
    static std::string shown(const std::string& path, const std::string& name) { return path.empty() ? name : path; }

    // Hashes the file in 64 KiB blocks, comparing its status with `st` before the first read and
    // after the last. O_NONBLOCK keeps the open from waiting if the name now leads to a pipe.
    std::expected<std::string, std::string> fileDigest(int parentFd, const std::string& name, const struct stat& st) {
        auto file = fs::openAt(parentFd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        const auto opened = file ? fs::statFd(file->get()) : fs::Result<struct stat>(std::unexpected(EBADF));
        if (!opened || !fs::stableIdentity(st, *opened)) {
            return std::unexpected("cannot be opened");
        }
        // The size is added before reading, so a file that breaks the limit is refused without
        // reading its contents.
        bytes_ += static_cast<std::uint64_t>(st.st_size);
        if (bytes_ > limits_.maximumBytes) {
            return std::unexpected(fmt::format("takes the contents over {} bytes", limits_.maximumBytes));
        }
        platform::crypto::Sha256 hash;
        std::string block(1 << 16, '\0');
        std::uint64_t read = 0;
        for (;;) {
            const auto n = fs::readSome(file->get(), block.data(), block.size());
            if (!n) {
                return std::unexpected("cannot be read");
            }
            if (*n == 0) {
                break;
            }
            read += *n;
            hash.update(block.data(), *n);
        }
        const auto after = fs::statFd(file->get());
        // A file examined at 100 bytes that yields 120 is refused by the count; the second status
        // catches changes that leave the length alone.
        if (read != static_cast<std::uint64_t>(st.st_size) || !after || !fs::stableIdentity(st, *after)) {
            return std::unexpected("changed while it was read");
        }
        const auto digest = hash.finish();
        return platform::crypto::hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    }

    const KeptTreeLimits& limits_;
    std::vector<KeptEntry> entries_;
    std::size_t count_ = 0;
    std::uint64_t bytes_ = 0;
};

} // namespace

std::expected<std::vector<KeptEntry>, std::string> describeKeptTree(int parentFd, const std::string& name,
                                                                     const KeptTreeLimits& limits) {
    KeptTreeWalk walk(limits);
    if (auto walked = walk.walk(parentFd, name, "", 0); !walked) {
        return std::unexpected(walked.error());
    }
    return walk.take();
}

// A link owned by 501 with mode 0777, text "ab" and path "c" is hashed as "l 501 777 0 2:ab1:c"
// and a newline. Changing this format changes every digest, so a digest recorded earlier would no
// longer match.
std::string keptTreeDigest(const std::vector<KeptEntry>& entries) {
    platform::crypto::Sha256 hash;
    for (const auto& entry : entries) {
        // Lengths before texts, so that no two descriptions read alike.
        hash.update(fmt::format("{} {} {:o} {} {}:{}{}:{}\n", entry.type, entry.owner, entry.mode, entry.size,
                                entry.content.size(), entry.content, entry.path.size(), entry.path));
    }
    const auto digest = hash.finish();
    return platform::crypto::hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

} // namespace quenlith::storage
