/*
 * Lists, extracts from and writes xar archives through libarchive. Both reading functions open a
 * fresh reader over the ByteSource and walk its headers from the start, so they share no state
 * between calls. Extraction accepts a plain top-level name and a regular file within a size limit,
 * and removes its partial output on failure. Writing streams each member's content after its
 * header and completes the archive on close; on failure the output descriptor is left with
 * whatever was written.
 */
#include "platform/packages/xar_archive.hpp"

#include <fcntl.h>

#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "platform/packages/archive_handle.hpp"
#include "platform/fs/path_component.hpp"

namespace quenlith::platform::packages {

// One unreadable header fails the whole listing; the entries gathered before it are not returned.
std::expected<std::vector<XarEntry>, PackageError> listXarEntries(const ByteSource& archive) {
    // Declared before the reader so that it is destroyed after it, as the reader draws its bytes
    // through this cursor.
    detail::SourceCursor cursor{&archive};
    auto reader = detail::openXarReader(cursor);
    if (!reader) {
        return std::unexpected(reader.error());
    }
    std::vector<XarEntry> entries;
    struct archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader->get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        // Anything but ARCHIVE_OK is refused, including libarchive's warnings, after which an
        // entry might be only partly understood.
        if (status != ARCHIVE_OK) {
            return std::unexpected(detail::archiveError(reader->get(), "the package's table of contents is unreadable"));
        }
        // `entry` belongs to the reader and is reused by the next header, so its values are copied
        // out here. A missing name is reported as an empty one.
        const char* name = archive_entry_pathname(entry);
        // A link may carry the regular file type, so the link targets are checked as well. A
        // negative size is reported as 0, since the cast would turn it into a huge number.
        entries.push_back(XarEntry{name != nullptr ? name : "", archive_entry_filetype(entry) == AE_IFREG &&
                                                                    archive_entry_symlink(entry) == nullptr &&
                                                                    archive_entry_hardlink(entry) == nullptr,
                                   static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0))});
    }
    return entries;
}

// Checks the name, finds the member, checks its type and size, and only then creates the file, so
// a refusal up to that point leaves the folder untouched.
std::expected<void, PackageError> extractXarMember(const ByteSource& archive, const std::string& name, int folderFd,
                                                   std::uint64_t maximumBytes) {
    // The name becomes a file name below `folderFd`, so it must not contain a path that could lead
    // elsewhere.
    if (!fs::isSinglePathComponent(name)) {
        return std::unexpected(PackageError{PackageErrorCode::unsafeEntry, "not a member name: " + name});
    }
    detail::SourceCursor cursor{&archive};
    auto reader = detail::openXarReader(cursor);
    if (!reader) {
        return std::unexpected(reader.error());
    }
    struct archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader->get(), &entry);
        if (status == ARCHIVE_EOF) {
            return std::unexpected(PackageError{PackageErrorCode::notFound, name + " is not in the archive"});
        }
        if (status != ARCHIVE_OK) {
            return std::unexpected(detail::archiveError(reader->get(), "the package's table of contents is unreadable"));
        }
        const char* path = archive_entry_pathname(entry);
        // Names must match exactly, and the first match wins: a later entry with the same name is
        // not looked at.
        if (path != nullptr && name == path) {
            break;
        }
    }
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_symlink(entry) != nullptr ||
        archive_entry_hardlink(entry) != nullptr) {
        return std::unexpected(PackageError{PackageErrorCode::unsafeEntry, name + " is not a regular file"});
    }
    // The announced size allows an early refusal before any file exists. The loop below still
    // counts the real bytes, because the announcement comes from the archive itself.
    if (archive_entry_size(entry) < 0 || static_cast<std::uint64_t>(archive_entry_size(entry)) > maximumBytes) {
        return std::unexpected(PackageError{PackageErrorCode::tooLarge, name + " is larger than allowed"});
    }
    // Drops the set-user-ID, set-group-ID and sticky bits: 04755 becomes 0755.
    const unsigned mode = archive_entry_perm(entry) & 0777;
    // O_EXCL makes an existing entry of this name an error. The file starts as 0600, so others
    // cannot open it while it is incomplete.
    auto out = fs::openAt(folderFd, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!out) {
        return std::unexpected(systemPackageError("cannot create " + name, out.error()));
    }
    // Removes the partial file and passes the error on. It may be used only after the exclusive
    // create has succeeded; before that, the name could belong to somebody else's file.
    auto abandon = [&](PackageError error) -> std::expected<void, PackageError> {
        (void)fs::unlinkAt(folderFd, name);
        return std::unexpected(std::move(error));
    };
    std::string block(1 << 16, '\0');
    std::uint64_t written = 0;
    for (;;) {
        const la_ssize_t n = archive_read_data(reader->get(), block.data(), block.size());
        if (n < 0) {
            return abandon(detail::archiveError(reader->get(), "cannot read " + name));
        }
        if (n == 0) {
            break;
        }
        // Counted before the write, so the block that crosses the limit never reaches the file.
        // With a limit of 100000 and full blocks, 65536 is written and the next block, reaching
        // 131072, is refused.
        written += static_cast<std::uint64_t>(n);
        if (written > maximumBytes) {
            return abandon(PackageError{PackageErrorCode::tooLarge, name + " is larger than allowed"});
        }
        if (auto w = fs::writeAll(out->get(), std::string_view(block.data(), static_cast<std::size_t>(n))); !w) {
            return abandon(systemPackageError("cannot write " + name, w.error()));
        }
    }
    // Comes last, so the final permissions appear on a complete file. Setting the mode on the
    // descriptor also avoids the umask, which applies to the mode given at creation.
    if (auto m = fs::changeMode(out->get(), mode); !m) {
        return abandon(systemPackageError("cannot set the mode of " + name, m.error()));
    }
    return {};
}

// Each member's `content` must be set, although its default is null, and must stay valid
// throughout the call. Names are written as given.
std::expected<void, PackageError> writeXarArchive(int outFd, const std::vector<XarMember>& members) {
    detail::WriteArchive writer(archive_write_new());
    // Format and compression have to be settled before the archive is opened.
    if (!writer || archive_write_set_format_xar(writer.get()) != ARCHIVE_OK ||
        archive_write_set_option(writer.get(), "xar", "compression", "none") != ARCHIVE_OK) {
        return std::unexpected(PackageError{PackageErrorCode::ioError,
                                            "cannot make a xar writer: " + detail::archiveMessage(writer.get(), "")});
    }
    if (archive_write_open_fd(writer.get(), outFd) != ARCHIVE_OK) {
        return std::unexpected(PackageError{PackageErrorCode::ioError,
                                            "cannot write the archive: " + detail::archiveMessage(writer.get(), "")});
    }
    // For libarchive failures, whose message sits in the writer; a failing content source is
    // reported with its own error number instead.
    auto failed = [&](const std::string& what) {
        return std::unexpected(PackageError{PackageErrorCode::ioError,
                                            what + ": " + detail::archiveMessage(writer.get(), "write failed")});
    };
    std::string block(1 << 16, '\0');
    for (const auto& member : members) {
        std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), member.name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), member.mode & 0777);
        // The header fixes the size before any content is read, so the loop below has to supply
        // that many bytes.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.content->size()));
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        archive_entry_set_mtime(entry.get(), 0, 0);
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
            return failed("cannot add " + member.name);
        }
        for (std::uint64_t offset = 0; offset < member.content->size();) {
            auto n = member.content->readAt(block.data(), block.size(), offset);
            // A read of 0 bytes before the announced size is an error too. It has no error number
            // of its own, so EIO stands in, and treating it as success would loop forever.
            if (!n || *n == 0) {
                return std::unexpected(systemPackageError("cannot read the content of " + member.name, n ? EIO : n.error()));
            }
            if (archive_write_data(writer.get(), block.data(), *n) != static_cast<la_ssize_t>(*n)) {
                return failed("cannot write " + member.name);
            }
            offset += *n;
        }
    }
    // A xar's table of contents stands in front of the contents, so libarchive can put the archive
    // out only when all members are known. Write errors may therefore first appear here.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        return failed("cannot finish the archive");
    }
    return {};
}

} // namespace quenlith::platform::packages
