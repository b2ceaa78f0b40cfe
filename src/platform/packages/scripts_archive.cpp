/*
 * Walks a folder tree through open directory descriptors and streams it into a gzip-compressed
 * cpio archive. writeScriptsArchive sets up the libarchive writer, then lets ScriptsWriter recurse
 * from the top folder and finally closes the archive, which is when the last bytes go out. Each
 * folder is listed, sorted and inspected before its entries are added, and file contents are
 * copied block by block after their header. The first error ends the walk and travels up
 * unchanged, leaving whatever was already written in the output, so a caller must discard the
 * output on failure.
 */
#include "platform/packages/scripts_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/io.hpp"
#include "platform/packages/archive_handle.hpp"

namespace quenlith::platform::packages {
namespace {

// A folder with more entries than this is refused outright; it is not packaged in part.
constexpr std::size_t kMaximumFolderEntries = 100000;
// The top folder counts as depth 0, so a folder 128 levels below it is still accepted and one at
// level 129 is refused.
constexpr int kMaximumScriptsDepth = 128;

// Adds entries to one archive. Use a single instance per archive, because the inode counter has to
// run on across all its headers.
class ScriptsWriter {
public:
    // The writer is borrowed: it must already be open, must outlive this object, and is closed by
    // the caller.
    explicit ScriptsWriter(struct archive* writer) : writer_(writer) {}

    // Adds what lies inside the folder, not the folder itself; the recursive caller has already
    // written that header, and the top folder gets none. `prefix` is the archive path of the
    // folder, empty at the top, and is also used in error messages.
    std::expected<void, PackageError> addFolder(int folderFd, const std::string& prefix, int depth) {
        if (depth > kMaximumScriptsDepth) {
            return std::unexpected(PackageError{PackageErrorCode::tooLarge, "the scripts folder nests too deep"});
        }
        auto listing = fs::listDirectory(folderFd, kMaximumFolderEntries);
        if (!listing) {
            return std::unexpected(systemPackageError("cannot list " + display(prefix), listing.error()));
        }
        // A truncated listing would otherwise produce an archive that silently lacks some scripts.
        if (listing->truncated) {
            return std::unexpected(PackageError{PackageErrorCode::tooLarge, display(prefix) + " holds too many entries"});
        }
        std::vector<std::string> names;
        for (const auto& entry : listing->entries) {
            names.push_back(entry.name);
        }
        // Directory order depends on the file system; sorting makes the entry order depend on the
        // names alone. The comparison is by byte, so "Z" comes before "a".
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            const std::string path = prefix.empty() ? name : prefix + "/" + name;
            auto st = fs::statAt(folderFd, name);
            if (!st) {
                return std::unexpected(systemPackageError("cannot inspect " + path, st.error()));
            }
            if (S_ISDIR(st->st_mode)) {
                auto child = fs::openDirectoryAt(folderFd, name);
                if (!child) {
                    return std::unexpected(systemPackageError("cannot open " + path, child.error()));
                }
                // The folder's header goes out before the recursion, so that an unpacker meets the
                // folder before anything inside it. Folders carry no data, hence size 0.
                if (auto added = header(path, AE_IFDIR, st->st_mode, 0); !added) {
                    return added;
                }
                // `child` stays open until the recursion returns, so one descriptor is held for
                // each level of nesting; the depth limit bounds that number too.
                if (auto added = addFolder(child->get(), path, depth + 1); !added) {
                    return added;
                }
            } else if (S_ISREG(st->st_mode)) {
                if (auto added = addFile(folderFd, name, path); !added) {
                    return added;
                }
            } else {
                // Failing here, and not skipping the entry, keeps a package from being built
                // without something its scripts may rely on.
                return std::unexpected(PackageError{PackageErrorCode::unsafeEntry,
                                                    path + " is a symbolic link or a special file; only files and "
                                                           "folders can be packaged"});
            }
        }
        return {};
    }

private:
    struct archive* writer_;
    // The last inode number handed out; header() increments it first, so numbering starts at 1.
    la_int64_t inode_ = 0;

    // The top folder has an empty prefix, which would leave a gap in an error message.
    static std::string display(const std::string& prefix) { return prefix.empty() ? "the scripts folder" : prefix; }

    // Writes one entry header. For a file, exactly `size` bytes of data must follow before the
    // next header, which is what addFile's loop ensures.
    std::expected<void, PackageError> header(const std::string& path, unsigned type, mode_t mode, std::uint64_t size) {
        std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), path.c_str());
        archive_entry_set_filetype(entry.get(), type);
        archive_entry_set_perm(entry.get(), mode & 02777);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
        // Each entry its own inode number: equal numbers would read back as hard links.
        archive_entry_set_ino(entry.get(), ++inode_);
        // A folder conventionally has two links, its name in the parent and its own "."; a plain
        // file has one.
        archive_entry_set_nlink(entry.get(), type == AE_IFDIR ? 2 : 1);
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        archive_entry_set_mtime(entry.get(), 0, 0);
        if (archive_write_header(writer_, entry.get()) != ARCHIVE_OK) {
            return std::unexpected(PackageError{PackageErrorCode::ioError,
                                                "cannot add " + path + ": " + detail::archiveMessage(writer_, "")});
        }
        return {};
    }

    std::expected<void, PackageError> addFile(int folderFd, const std::string& name, const std::string& path) {
        // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since addFolder
        // inspected it.
        auto fd = fs::openAt(folderFd, name, O_RDONLY | O_NONBLOCK);
        if (!fd) {
            return std::unexpected(systemPackageError("cannot open " + path, fd.error()));
        }
        // The type and size are taken again from the open descriptor, because the name may have
        // been given to another file since the first look. From here on the header and the data
        // describe the same file.
        auto st = fs::statFd(fd->get());
        if (!st || !S_ISREG(st->st_mode)) {
            return std::unexpected(PackageError{PackageErrorCode::unsafeEntry, path + " changed while it was packaged"});
        }
        if (auto added = header(path, AE_IFREG, st->st_mode, static_cast<std::uint64_t>(st->st_size)); !added) {
            return added;
        }
        // Copies the size announced in the header and no more, so bytes appended meanwhile are
        // left out. A file of 150000 bytes takes reads of at most 65536, 65536 and 18928 bytes
        // when each read fills its request.
        std::string block(1 << 16, '\0');
        std::uint64_t remaining = static_cast<std::uint64_t>(st->st_size);
        while (remaining > 0) {
            auto n = fs::readSome(fd->get(), block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), remaining)));
            if (!n || *n == 0) {
                // End of file before the announced size cannot be mended, since the header with
                // the larger size is already written.
                return std::unexpected(n ? PackageError{PackageErrorCode::unsafeEntry, path + " shrank while it was packaged"}
                                         : systemPackageError("cannot read " + path, n.error()));
            }
            if (archive_write_data(writer_, block.data(), *n) != static_cast<la_ssize_t>(*n)) {
                return std::unexpected(PackageError{PackageErrorCode::ioError,
                                                    "cannot write " + path + ": " + detail::archiveMessage(writer_, "")});
            }
            remaining -= *n;
        }
        return {};
    }
};

} // namespace

// Opens the folder before creating the writer, so a missing folder fails with nothing written to
// `outFd`.
std::expected<void, PackageError> writeScriptsArchive(int outFd, const std::filesystem::path& folder) {
    auto root = fs::openDirectory(folder.string());
    if (!root) {
        return std::unexpected(systemPackageError("cannot open the scripts folder " + folder.string(), root.error()));
    }
    // Format, filter and padding have to be chosen before the archive is opened. A last-block size
    // of 1 stops libarchive from padding the output to a full block.
    detail::WriteArchive writer(archive_write_new());
    if (!writer || archive_write_set_format_cpio_newc(writer.get()) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(writer.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(writer.get(), 1) != ARCHIVE_OK ||
        archive_write_open_fd(writer.get(), outFd) != ARCHIVE_OK) {
        return std::unexpected(PackageError{PackageErrorCode::ioError,
                                            "cannot write the scripts archive: " + detail::archiveMessage(writer.get(), "")});
    }
    ScriptsWriter scripts(writer.get());
    if (auto added = scripts.addFolder(root->get(), "", 0); !added) {
        return added;
    }
    // Closing writes the cpio end marker and flushes gzip, so a full disk may show up only here.
    // Leaving the close to the destructor would lose that error.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        return std::unexpected(PackageError{PackageErrorCode::ioError,
                                            "cannot finish the scripts archive: " + detail::archiveMessage(writer.get(), "")});
    }
    return {};
}

} // namespace quenlith::platform::packages
