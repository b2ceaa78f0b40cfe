/*
 * Writes test archives with libarchive, one header per entry in the order given, followed by data
 * for regular files only. Each library status goes through one check that turns anything but
 * success into an exception, and owning pointers free the writer and entry on that path. The
 * format and the optional compression filter must be set before the output is opened.
 */
#include "support/tar_writer/tar_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace quenlith::testing {
namespace {

void check(struct archive* a, int status, const char* what) {
    // Warnings count as failures too, so an entry libarchive had to alter or could not fully store
    // does not pass unnoticed.
    if (status != ARCHIVE_OK) {
        const char* text = archive_error_string(a);
        throw std::runtime_error(std::string("tar writer: ") + what + (text != nullptr ? std::string(": ") + text : ""));
    }
}

} // namespace

void writeTar(const std::filesystem::path& path, const std::vector<TarEntry>& entries, bool zstd) {
    std::unique_ptr<struct archive, int (*)(struct archive*)> writer(archive_write_new(), archive_write_free);
    check(writer.get(), archive_write_set_format_pax_restricted(writer.get()), "format");
    if (zstd) {
        check(writer.get(), archive_write_add_filter_zstd(writer.get()), "zstd");
    }
    check(writer.get(), archive_write_open_filename(writer.get(), path.c_str()), "open");
    for (const auto& item : entries) {
        std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry(archive_entry_new(),
                                                                                      archive_entry_free);
        archive_entry_set_pathname(entry.get(), item.name.c_str());
        // A fixed time keeps the headers from varying between runs.
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        std::string content = item.content;
        if (item.contentOf) {
            std::ifstream in(*item.contentOf, std::ios::binary);
            content.assign(std::istreambuf_iterator<char>(in), {});
            // The buffer iterators leave the stream's own state alone, so this catches a failed
            // open: failbit is set without eofbit, and both tests are false.
            if (!in.good() && !in.eof()) {
                throw std::runtime_error("tar writer: cannot read " + item.contentOf->string());
            }
        }
        switch (item.kind) {
        case TarEntry::Kind::file:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            // The size goes into the header, so it must be known before any data is written; this
            // is why the content is read whole first.
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
            break;
        case TarEntry::Kind::folder:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), 0755);
            break;
        case TarEntry::Kind::symbolicLink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_perm(entry.get(), 0777);
            archive_entry_set_symlink(entry.get(), item.target.c_str());
            break;
        case TarEntry::Kind::hardLink:
            // A hard link is a regular entry that names its target. It gets no size or data here,
            // and any content in the item is ignored.
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            archive_entry_set_hardlink(entry.get(), item.target.c_str());
            break;
        case TarEntry::Kind::fifo:
            archive_entry_set_filetype(entry.get(), AE_IFIFO);
            archive_entry_set_perm(entry.get(), 0644);
            break;
        case TarEntry::Kind::characterDevice:
            archive_entry_set_filetype(entry.get(), AE_IFCHR);
            archive_entry_set_perm(entry.get(), 0644);
            archive_entry_set_rdev(entry.get(), makedev(1, 3));
            break;
        }
        check(writer.get(), archive_write_header(writer.get(), entry.get()), "header");
        if (item.kind == TarEntry::Kind::file && !content.empty()) {
            // This returns a byte count, not a status, so a short or negative result is passed to
            // the check as a fatal status to raise the exception.
            if (archive_write_data(writer.get(), content.data(), content.size()) !=
                static_cast<la_ssize_t>(content.size())) {
                check(writer.get(), ARCHIVE_FATAL, "data");
            }
        }
    }
    // Closed explicitly because closing writes the remaining output and can fail, and the deleter
    // would discard that status.
    check(writer.get(), archive_write_close(writer.get()), "close");
}

} // namespace quenlith::testing
