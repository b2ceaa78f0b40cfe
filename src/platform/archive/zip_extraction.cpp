/*
 * Unpacks a zip archive in two passes over one open descriptor: the first checks the entries, the
 * second hands them to libarchive's disk writer. That writer resolves relative names against the
 * working directory, so the process moves into the destination for the second pass and moves back
 * afterwards, whether or not the writing succeeded. Each entry is renamed to its normalised form
 * before the writer sees it, then goes through header, data and finish in that order.
 */
#include "platform/archive/zip_extraction.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/archive/entry_reading.hpp"
#include "platform/archive/entry_rules.hpp"
#include "platform/fs/unique_fd.hpp"

namespace quenlith::platform::archive {
namespace {

// The permission flag applies an entry's mode without the umask, and without an owner flag the
// stored owners are ignored. The writer refuses absolute names under the last flag, so the
// destination cannot simply be put in front of each name.
constexpr int kWriteFlags = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                            ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

// Freeing also closes a writer that is still open, which covers the early returns, but its result
// is lost here. The successful path therefore closes explicitly.
struct WriteFree {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
using Writer = std::unique_ptr<struct archive, WriteFree>;

// A reader of the archive open at `fd`, from its first byte.
std::expected<Reader, std::string> openZip(int fd) {
    // The offset is shared by both readings, so the second would otherwise start where the first
    // stopped.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return std::unexpected(std::string("cannot rewind the archive: ") + std::strerror(errno));
    }
    Reader reader(archive_read_new());
    if (!reader || archive_read_support_format_zip(reader.get()) != ARCHIVE_OK) {
        return std::unexpected("cannot set up the archive reader");
    }
    if (archive_read_open_fd(reader.get(), fd, 1 << 16) != ARCHIVE_OK) {
        return std::unexpected(problem(reader.get(), "cannot read the archive"));
    }
    return reader;
}

// The next entry admitted by `rules`, renamed to its normalised name; no entry at the end.
std::expected<struct archive_entry*, std::string> nextRenamedEntry(struct archive* reader, EntryRules& rules) {
    auto next = nextEntry(reader, rules);
    if (!next) {
        return std::unexpected(next.error());
    }
    if (next->entry != nullptr) {
        // The writer takes the path from the entry itself, so the admitted name has to be put back
        // into it. An empty name becomes ".", which writeEntriesHere recognises and skips.
        archive_entry_set_pathname(next->entry, next->name.empty() ? "." : next->name.c_str());
    }
    return next->entry;
}

// Moves the current entry's data block by block, each with its offset, until the reader reports
// its end. The entry's header must already have been given to the writer. A warning is tolerated
// in reading, but in writing anything except ARCHIVE_OK ends the copy.
std::expected<void, std::string> copyData(struct archive* reader, struct archive* writer, const std::string& name) {
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) {
            return {};
        }
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            return std::unexpected(problem(reader, "cannot read " + name));
        }
        if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
            return std::unexpected(problem(writer, "cannot write " + name));
        }
    }
}

// The second reading, in the destination as working directory.
std::expected<void, std::string> writeEntriesHere(Reader reader) {
    Writer writer(archive_write_disk_new());
    if (!writer || archive_write_disk_set_options(writer.get(), kWriteFlags) != ARCHIVE_OK) {
        return std::unexpected("cannot set up the archive writer");
    }
    // A set of its own, because the rules remember names and would refuse files seen in an earlier
    // pass.
    EntryRules rules(true);
    for (;;) {
        auto entry = nextRenamedEntry(reader.get(), rules);
        if (!entry) {
            return std::unexpected(entry.error());
        }
        if (*entry == nullptr) {
            break;
        }
        const std::string name = archive_entry_pathname(*entry);
        if (name == ".") {
            continue;
        }
        // Keeps the nine permission bits: 04755 becomes 0755. Links are left alone, as their own
        // mode has no use on Linux.
        if (kindOf(*entry) != EntryKind::symbolicLink) {
            archive_entry_set_perm(*entry, archive_entry_perm(*entry) & 0777);
        }
        if (archive_write_header(writer.get(), *entry) != ARCHIVE_OK) {
            return std::unexpected(problem(writer.get(), "cannot extract " + name));
        }
        // Only files have data to copy; a link's target is already part of its header.
        if (kindOf(*entry) == EntryKind::file) {
            if (auto copied = copyData(reader.get(), writer.get(), name); !copied) {
                return copied;
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            return std::unexpected(problem(writer.get(), "cannot finish " + name));
        }
    }
    // Modes and times of folders may be applied only at closing, so that files can still be
    // written into a folder that ends up read-only. An error here means an incomplete result.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        return std::unexpected(problem(writer.get(), "cannot finish the extraction"));
    }
    return {};
}

} // namespace

std::expected<void, std::string> extractZipArchive(const std::filesystem::path& archive,
                                                   const std::filesystem::path& destination) {
    // Both readings read the one file opened here, before the working directory changes.
    const fs::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected("cannot open " + archive.string() + ": " + std::strerror(errno));
    }
    // Checked before the destination is made, so a refusal leaves nothing behind.
    if (auto checked = checkEntries(fd.get(), openZip, true); !checked) {
        return checked;
    }
    auto reader = openZip(fd.get());
    if (!reader) {
        return std::unexpected(reader.error());
    }
    std::error_code error;
    std::filesystem::create_directories(destination, error);
    if (error) {
        return std::unexpected("cannot create " + destination.string() + ": " + error.message());
    }
    // O_PATH: the caller may be in a folder it can enter but not list, and returning needs no more.
    const int previous = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Without a way back the move is not begun.
    if (previous < 0) {
        return std::unexpected(std::string("cannot remember the working directory: ") + std::strerror(errno));
    }
    if (::chdir(destination.c_str()) != 0) {
        // close() may overwrite errno, so it is kept for the message.
        const int saved = errno;
        ::close(previous);
        return std::unexpected("cannot enter " + destination.string() + ": " + std::strerror(saved));
    }
    // The writer lives inside this call and is freed before it returns, even on an error. That
    // must happen before moving back, as its closing work still uses names relative to the
    // destination.
    auto written = writeEntriesHere(std::move(*reader));
    const bool restored = ::fchdir(previous) == 0;
    ::close(previous);
    // An extraction error takes precedence; a failed return is reported only when the writing
    // itself succeeded.
    if (written && !restored) {
        return std::unexpected("cannot return to the working directory");
    }
    return written;
}

} // namespace quenlith::platform::archive
