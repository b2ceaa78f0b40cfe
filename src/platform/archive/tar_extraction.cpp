/*
 * Unpacks a tar archive in two passes over one open descriptor: the first checks the entries, the
 * second writes them below the destination. Each pass gets a fresh reader from openTar, because a
 * libarchive reader only moves forward. For each entry the writing pass splits the normalised
 * name, walks down from the destination one folder descriptor at a time and creates the file in
 * the last folder. The first error ends the extraction and is returned as text; what was written
 * before it stays.
 */
#include "platform/archive/tar_extraction.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/archive/entry_reading.hpp"
#include "platform/archive/entry_rules.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/unique_fd.hpp"

namespace quenlith::platform::archive {
namespace {

std::string failure(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// A reader of the archive open at `fd`, from its first byte.
std::expected<Reader, std::string> openTar(int fd) {
    // Both readings share the descriptor's offset, and the first leaves it wherever it stopped. An
    // archive that cannot seek, such as a pipe, fails here.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return std::unexpected(failure("cannot rewind the archive", errno));
    }
    Reader reader(archive_read_new());
    // Only tar, plain or zstd-compressed, is enabled, so other compressions are not recognised.
    // Asking for ARCHIVE_OK also refuses a libarchive without built-in zstd, which answers
    // ARCHIVE_WARN and would run an external program.
    if (!reader || archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
        archive_read_support_filter_zstd(reader.get()) != ARCHIVE_OK) {
        return std::unexpected("cannot set up the archive reader");
    }
    // Reads in blocks of 65536 bytes. libarchive does not close a descriptor opened this way, so
    // the caller's stays usable for the next reading.
    if (archive_read_open_fd(reader.get(), fd, 1 << 16) != ARCHIVE_OK) {
        return std::unexpected(problem(reader.get(), "cannot read the archive"));
    }
    return reader;
}

// Splits at each slash: "a/b" gives "a" and "b". The result holds at least one part, which the
// caller's parts.back() and size() - 1 rely on; an empty name would give one empty part.
std::vector<std::string> components(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto end = std::min(name.find('/', start), name.size());
        parts.push_back(name.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The folder `name` below the folder open at `parent`, made (0700) when missing; never a link.
std::expected<fs::UniqueFd, std::string> folderAt(int parent, const std::string& name, const std::string& shown) {
    auto opened = fs::openDirectoryAt(parent, name);
    // Only a missing folder is made. EEXIST is accepted because another process may make it
    // between the two calls; the second open then judges what stands there. A folder that already
    // existed keeps its mode.
    if (!opened && opened.error() == ENOENT) {
        if (auto made = fs::mkdirAt(parent, name, 0700); !made && made.error() != EEXIST) {
            return std::unexpected(failure("cannot create " + shown, made.error()));
        }
        opened = fs::openDirectoryAt(parent, name);
    }
    if (!opened) {
        return std::unexpected(failure("cannot open " + shown, opened.error()));
    }
    return std::move(*opened);
}

std::expected<void, std::string> writeFile(struct archive* reader, int parent, const std::string& leaf,
                                           const std::string& name, la_int64_t size) {
    // With O_EXCL an existing file, or a link of that name, fails with EEXIST instead of being
    // overwritten or followed.
    auto file = fs::openAt(parent, leaf, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file) {
        return std::unexpected(failure("cannot create " + name, file.error()));
    }
    for (;;) {
        const void* block = nullptr;
        size_t length = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader, &block, &length, &offset);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            return std::unexpected(problem(reader, "cannot read " + name));
        }
        const char* bytes = static_cast<const char*>(block);
        while (length > 0) {
            // Writing at the block's own offset leaves gaps of a sparse entry as holes. A short
            // write goes round again: 40000 of 65536 bytes written leaves 25536, to be placed
            // 40000 further on.
            const ssize_t n = ::pwrite(file->get(), bytes, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // A return of 0 sets no errno, so EIO stands in for it.
                return std::unexpected(failure("cannot write " + name, n < 0 ? errno : EIO));
            }
            bytes += n;
            length -= static_cast<size_t>(n);
            offset += n;
        }
    }
    // A sparse entry may end in a hole.
    if (size > 0 && ::ftruncate(file->get(), static_cast<off_t>(size)) != 0) {
        return std::unexpected(failure("cannot write " + name, errno));
    }
    // The result of closing is checked because some file systems report a failed write only then.
    if (file->close() != 0) {
        return std::unexpected("cannot finish " + name);
    }
    return {};
}

// The second reading, below the destination open at `destination`.
std::expected<void, std::string> writeEntriesBelow(struct archive* reader, int destination) {
    // The rules remember the names they have seen, so this pass needs its own set, or files would
    // count as repeated.
    EntryRules rules(false);
    for (;;) {
        auto next = nextEntry(reader, rules);
        if (!next) {
            return std::unexpected(next.error());
        }
        if (next->entry == nullptr) {
            return {};
        }
        if (next->name.empty()) {
            continue;
        }
        const auto parts = components(next->name);
        const bool folder = kindOf(next->entry) == EntryKind::folder;
        // Descriptors of the folders on the way, each opened relative to the one before.
        fs::UniqueFd current;
        int at = destination;
        // For the file "a/b/c.txt" this is 2, so "a" and "a/b" are opened or made and "c.txt" is
        // written in the last; for the folder "a/b" it is also 2. Parents without an entry of
        // their own are thus made too.
        const std::size_t folders = folder ? parts.size() : parts.size() - 1;
        std::string shown;
        for (std::size_t i = 0; i < folders; ++i) {
            shown += (shown.empty() ? "" : "/") + parts[i];
            auto opened = folderAt(at, parts[i], shown);
            if (!opened) {
                return std::unexpected(opened.error());
            }
            // The previous descriptor is given up only now, since `at` still referred to it while
            // the child was being opened.
            current = std::move(*opened);
            at = current.get();
        }
        if (!folder) {
            if (auto written = writeFile(reader, at, parts.back(), next->name, archive_entry_size(next->entry));
                !written) {
                return written;
            }
        }
    }
}

} // namespace

std::expected<void, std::string> extractTarArchive(const std::filesystem::path& archive,
                                                   const std::filesystem::path& destination) {
    const fs::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(failure("cannot open " + archive.string(), errno));
    }
    // Checked before the destination is made, so a refused archive does not even leave an empty
    // folder.
    if (auto checked = checkEntries(fd.get(), openTar, false); !checked) {
        return checked;
    }
    auto reader = openTar(fd.get());
    if (!reader) {
        return std::unexpected(reader.error());
    }
    std::error_code error;
    std::filesystem::create_directories(destination, error);
    if (error) {
        return std::unexpected("cannot create " + destination.string() + ": " + error.message());
    }
    auto folder = fs::openDirectory(destination.string());
    if (!folder) {
        return std::unexpected(failure("cannot open " + destination.string(), folder.error()));
    }
    return writeEntriesBelow(reader->get(), folder->get());
}

} // namespace quenlith::platform::archive
