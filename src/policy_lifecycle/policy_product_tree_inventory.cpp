/*
 * Walks a bundle depth first, checks and hashes what it finds, and can write a copy in the same
 * pass, so that the digests describe the very bytes that were copied. inventory() opens the root
 * and the optional copy, then hands both descriptors to one TreeWalk, which recurses through
 * directory() and reads contents in file(). Entries gather in walk order and sorted() puts them in
 * their final order at the end. A refusal at any depth abandons the whole walk, and
 * lifecycleCatching turns it into the returned error. treeDigest() runs the same walk without a
 * copy.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <unordered_set>

#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/io.hpp"
#include "platform/json/utf8.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policy_lifecycle/policy_tree_path_keys.hpp"
#include "policy_lifecycle/policy_file_checks.hpp"
#include "policy_identity/policy_product_locations.hpp"

namespace quenlith::lifecycle {
namespace {

namespace fs = platform::fs;
using Entry = PolicyProductTreeEntry;

// One walk of one bundle: the entries found so far with their order keys, the identity keys of every
// path seen, the byte total and the one buffer every file goes through.
class TreeWalk {
public:
    // The options are kept by reference and must outlive the walk. The 1 MiB buffer lives on the
    // heap and is shared by the files, which are read one at a time.
    explicit TreeWalk(const PolicyProductTree::InventoryOptions& options)
        : options_(options), buffer_(std::make_unique<char[]>(PolicyProductTree::bufferBytes)) {}

    // Adds the directory itself before its children. A `copyFd` of -1 means that no copy is made;
    // otherwise it is the already created counterpart of `fd`.
    void directory(int fd, int copyFd, const std::string& path, const std::string& identityKey) {
        const auto st = fs::statFd(fd);
        if (!st || !S_ISDIR(st->st_mode) || (st->st_mode & 07777) != 0755) {
            raiseUnsafe("directory \"" + path + "\" is not a directory of mode 0755");
        }
        append(Entry{path, Entry::Type::directory, 0755, 0, {}});

        auto listing = fs::listDirectory(fd, options_.maximumEntries);
        if (!listing) {
            raiseUnsafe("directory \"" + path + "\" cannot be listed");
        }
        if (listing->truncated) {
            raiseUnsafe("directory \"" + path + "\" holds more entries than an inventory may");
        }
        std::vector<std::string> names;
        names.reserve(listing->entries.size());
        for (auto& entry : listing->entries) {
            names.push_back(std::move(entry.name));
        }
        // Sorting makes the walk, and so the first refusal reported, independent of the order in
        // which the file system lists names.
        std::sort(names.begin(), names.end());

        for (const auto& name : names) {
            const std::string child = path == "." ? name : path + "/" + name;
            // Checked before the identity key is made from the name; the message gives only the
            // parent, since the name itself is not valid text.
            if (!platform::json::isValidUTF8(name)) {
                raiseUnsafe("a name in \"" + path + "\" is not UTF-8");
            }
            // Children of the root get no "./" prefix, in the path and in the key alike.
            std::string childKey = path == "." ? treeIdentityKey(name) : identityKey + "/" + treeIdentityKey(name);
            if (!seen_.insert(childKey).second) {
                raiseUnsafe("\"" + child + "\" differs from another name only in case or normalisation");
            }
            if (name.find('\\') != std::string::npos) {
                raiseUnsafe("\"" + child + "\" holds a backslash");
            }
            if (child.size() > PolicyProductTree::maximumPathBytes) {
                raiseUnsafe("a path is longer than 4096 bytes");
            }
            // The root is already counted: with a limit of 3, the root and two further entries fit
            // and the next is refused. The listing limit above covers a single directory, this one
            // the whole tree.
            if (entries_.size() >= options_.maximumEntries) {
                raiseUnsafe("the tree holds more entries than an inventory may");
            }
            // O_NONBLOCK keeps a FIFO from stalling the open; its type is then refused below,
            // judged on the same descriptor that would be read.
            auto childFd = fs::openAt(fd, name, O_RDONLY | O_NONBLOCK);
            if (!childFd) {
                raiseUnsafe("\"" + child + "\" cannot be opened without following a link");
            }
            const auto childSt = fs::statFd(childFd->get());
            if (!childSt) {
                raiseUnsafe("\"" + child + "\" cannot be examined");
            }
            if (S_ISDIR(childSt->st_mode)) {
                fs::UniqueFd childCopy;
                if (copyFd >= 0) {
                    if (!fs::mkdirAt(copyFd, name, 0755)) {
                        raiseUnsafe("the copy of \"" + child + "\" cannot be created");
                    }
                    auto opened = fs::openDirectoryAt(copyFd, name);
                    if (!opened) {
                        raiseUnsafe("the copy of \"" + child + "\" cannot be opened");
                    }
                    childCopy = std::move(*opened);
                }
                // Each level keeps its descriptor open during the recursion, and a second one when
                // copying. The path limit bounds the depth: n one-letter levels take 2n-1 bytes,
                // so at most 2048 fit in 4096.
                directory(childFd->get(), childCopy ? childCopy.get() : -1, child, childKey);
            } else if (S_ISREG(childSt->st_mode) && childSt->st_nlink == 1) {
                file(childFd->get(), *childSt, copyFd, name, child);
            } else {
                raiseUnsafe("\"" + child + "\" is neither a directory nor a regular file with one link");
            }
        }

        // Runs after the children, so the sync covers their names. The mode is set again because
        // the umask cuts the one given to mkdir: under 077 the directory starts as 0700.
        if (copyFd >= 0 && (!fs::changeMode(copyFd, 0755) || !fs::sync(copyFd))) {
            raiseUnsafe("the copy of \"" + path + "\" cannot be completed");
        }
    }

    // Sorts indices because keys and entries lie in two parallel vectors. The entries are moved
    // out, so this may be called once, after the walk.
    PolicyProductInventory sorted() {
        std::vector<std::size_t> order(entries_.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return orderKeys_[a] < orderKeys_[b]; });
        PolicyProductInventory out;
        out.reserve(entries_.size());
        for (const std::size_t i : order) {
            out.push_back(std::move(entries_[i]));
        }
        return out;
    }

private:
    // The one place that adds entries, which keeps orderKeys_[i] the key of entries_[i].
    void append(Entry entry) {
        orderKeys_.push_back(treeOrderKey(entry.path));
        entries_.push_back(std::move(entry));
    }

    void file(int fd, const struct stat& st, int copyFd, const std::string& name, const std::string& path) {
        const std::uint32_t mode = st.st_mode & 07777;
        if (!PolicyProductTree::acceptedFileMode(path, mode)) {
            raiseUnsafe(policyd::PolicyProductLocations::isExecuteOnlyProgram(path)
                            ? "\"" + path + "\" has a mode other than 2711"
                            : "\"" + path + "\" has a mode other than 0755 or 0644");
        }
        if (st.st_size < 0) {
            raiseUnsafe("\"" + path + "\" has a negative size");
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // Subtracting avoids overflow in the sum, and the first test keeps the subtraction from
        // wrapping. With a limit of 100 and a total of 60, a size of 40 passes (60 > 60 is false)
        // and 50 is refused (60 > 50).
        if (size > options_.maximumBytes || total_ > options_.maximumBytes - size) {
            raiseUnsafe("the tree holds more bytes than an inventory may");
        }
        total_ += size;

        fs::UniqueFd copy;
        if (copyFd >= 0) {
            // O_EXCL refuses a name that already exists in the copy, and 0600 keeps the file
            // private to its owner until its content is complete.
            auto created = fs::openAt(copyFd, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (!created) {
                raiseUnsafe("the copy of \"" + path + "\" cannot be created");
            }
            copy = std::move(*created);
        }
        platform::crypto::Sha256 hash;
        std::uint64_t count = 0;
        for (;;) {
            auto n = fs::readSome(fd, buffer_.get(), PolicyProductTree::bufferBytes);
            if (!n) {
                raiseUnsafe("\"" + path + "\" cannot be read");
            }
            if (*n == 0) {
                break;
            }
            count += *n;
            // Tested before hashing and writing, so a file that keeps growing ends the loop and
            // its surplus does not reach the copy.
            if (count > size) {
                raiseUnsafe("\"" + path + "\" grew while it was read");
            }
            hash.update(buffer_.get(), *n);
            if (copy) {
                if (auto written = fs::writeAll(copy.get(), std::string_view(buffer_.get(), *n)); !written) {
                    raiseUnsafe(detail::isDiskFull(written.error())
                                    ? std::string(detail::notEnoughDiskSpace)
                                    : "the copy of \"" + path + "\" cannot be written");
                }
            }
            if (options_.afterRead) {
                options_.afterRead(path);
            }
        }
        // The count catches a file that became shorter; the second stat is compared with the first
        // to catch changes that leave the length alone.
        const auto after = fs::statFd(fd);
        if (count != size || !after || !detail::unchangedWhileRead(st, *after)) {
            raiseUnsafe("\"" + path + "\" changed while it was read");
        }
        // Applies to mode 02711, whose 02000 bit is set, and not to 0755 or 0644. The owner
        // argument of -1 leaves the owner as it is.
        if (copy && (mode & S_ISGID) != 0 &&
            (!options_.programGroup || ::fchown(copy.get(), static_cast<uid_t>(-1), *options_.programGroup) != 0)) {
            raiseUnsafe("the copy of \"" + path + "\" cannot be given the product's group");
        }
        // The final mode replaces 0600 only now, after content and group are settled, and the sync
        // comes last so that it covers them all.
        if (copy && (!fs::changeMode(copy.get(), mode) || !fs::sync(copy.get()))) {
            raiseUnsafe("the copy of \"" + path + "\" cannot be completed");
        }
        const auto digest = hash.finish();
        append(Entry{path, Entry::Type::file, mode, size,
                     platform::crypto::hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()))});
    }

    const PolicyProductTree::InventoryOptions& options_;
    std::unique_ptr<char[]> buffer_;
    PolicyProductInventory entries_;
    std::vector<std::string> orderKeys_;
    // Holds keys of whole paths, so equal names in different directories do not collide.
    std::unordered_set<std::string> seen_;
    std::uint64_t total_ = 0;
};

} // namespace

PolicyLifecycleResult<PolicyProductInventory> PolicyProductTree::inventory(const std::filesystem::path& root,
                                                                           const std::optional<std::filesystem::path>& copyTo,
                                                                           const InventoryOptions& options) {
    return lifecycleCatching([&] {
        auto rootFd = fs::openDirectory(root.string());
        if (!rootFd) {
            raiseUnsafe("the bundle cannot be opened as a directory");
        }
        fs::UniqueFd copyFd;
        if (copyTo) {
            if (!fs::mkdirAt(AT_FDCWD, copyTo->string(), 0755)) {
                raiseUnsafe("the copy's directory cannot be created (it must not exist)");
            }
            auto opened = fs::openDirectory(copyTo->string());
            if (!opened) {
                raiseUnsafe("the copy's directory cannot be opened");
            }
            copyFd = std::move(*opened);
        }
        TreeWalk walk(options);
        // Both descriptors belong to this scope and stay open until the walk ends; TreeWalk does
        // not close them.
        walk.directory(rootFd->get(), copyFd ? copyFd.get() : -1, ".", ".");
        return walk.sorted();
    });
}

// The options decide whether the tree is accepted but are not part of the digest: two limits that
// both admit a bundle give the same result. The canonical text is hashed without a line feed.
PolicyLifecycleResult<std::string> PolicyProductTree::treeDigest(const std::filesystem::path& root,
                                                                 const InventoryOptions& options) {
    auto entries = inventory(root, std::nullopt, options);
    if (!entries) {
        return std::unexpected(entries.error());
    }
    auto bytes = canonical(inventoryJSON(*entries));
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    return digest(*bytes);
}

} // namespace quenlith::lifecycle
