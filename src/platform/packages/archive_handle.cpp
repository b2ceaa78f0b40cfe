/*
 * Lets libarchive read a xar archive out of a ByteSource. openXarReader checks the table of
 * contents, then registers three callbacks that share one SourceCursor: a read fills its block and
 * advances its position, while skips and seeks only move the position. Failed reads and seeks
 * leave a message on the handle, which archiveError folds into a PackageError.
 */
#include "platform/packages/archive_handle.hpp"

#include "platform/packages/xar_table_of_contents.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quenlith::platform::packages::detail {
namespace {

// The buffer handed back is the cursor's own block, so its bytes last only until the next read. A
// count of 0 means end of file to libarchive, and -1 an error.
la_ssize_t readBlock(struct archive* a, void* data, const void** buffer) {
    auto* cursor = static_cast<SourceCursor*>(data);
    auto n = cursor->source->readAt(cursor->block.data(), cursor->block.size(), cursor->position);
    if (!n) {
        archive_set_error(a, n.error(), "cannot read the archive: %s", std::strerror(n.error()));
        return -1;
    }
    cursor->position += *n;
    *buffer = cursor->block.data();
    return static_cast<la_ssize_t>(*n);
}

la_int64_t skipBytes(struct archive*, void* data, la_int64_t request) {
    auto* cursor = static_cast<SourceCursor*>(data);
    const std::uint64_t size = cursor->source->size();
    if (request <= 0 || cursor->position >= size) {
        return 0;
    }
    // A short skip is allowed, as libarchive reads past whatever is left. With size 100 and
    // position 90, a request for 25 moves to 100 and returns 10.
    const auto skipped = std::min<std::uint64_t>(static_cast<std::uint64_t>(request), size - cursor->position);
    cursor->position += skipped;
    return static_cast<la_int64_t>(skipped);
}

la_int64_t seekTo(struct archive* a, void* data, la_int64_t offset, int whence) {
    auto* cursor = static_cast<SourceCursor*>(data);
    const auto size = static_cast<la_int64_t>(cursor->source->size());
    la_int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = static_cast<la_int64_t>(cursor->position);
    } else if (whence == SEEK_END) {
        base = size;
    }
    // Guard the sum against overflow before forming it.
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) {
        archive_set_error(a, EINVAL, "seek outside the archive");
        return ARCHIVE_FATAL;
    }
    // A target past the end stops at the end: with size 100, SEEK_END plus 5 gives 100. A whence
    // other than SEEK_CUR and SEEK_END counts from 0.
    cursor->position = static_cast<std::uint64_t>(std::min(base + offset, size));
    return static_cast<la_int64_t>(cursor->position);
}

} // namespace

std::string archiveMessage(struct archive* a, const char* fallback) {
    const char* message = a != nullptr ? archive_error_string(a) : nullptr;
    return message != nullptr ? message : fallback;
}

PackageError archiveError(struct archive* a, const std::string& what) {
    return PackageError{PackageErrorCode::malformedArchive, what + ": " + archiveMessage(a, "unreadable archive")};
}

std::expected<ReadArchive, PackageError> openXarReader(SourceCursor& cursor) {
    if (auto checked = checkXarTableOfContents(*cursor.source); !checked) {
        return std::unexpected(checked.error());
    }
    ReadArchive reader(archive_read_new());
    if (!reader) {
        return std::unexpected(PackageError{PackageErrorCode::ioError, "cannot make an archive reader"});
    }
    // The cursor may have been used before, and libarchive expects to start at the first byte.
    cursor.position = 0;
    archive_read_support_format_xar(reader.get());
    archive_read_set_callback_data(reader.get(), &cursor);
    archive_read_set_read_callback(reader.get(), readBlock);
    archive_read_set_skip_callback(reader.get(), skipBytes);
    archive_read_set_seek_callback(reader.get(), seekTo);
    if (archive_read_open1(reader.get()) != ARCHIVE_OK) {
        // The message is copied out while the handle still exists; returning frees it.
        return std::unexpected(archiveError(reader.get(), "the package is not a xar archive"));
    }
    return reader;
}

} // namespace quenlith::platform::packages::detail
