#pragma once

// libarchive handles over a ByteSource. Internal to this module.

#include <archive.h>
#include <archive_entry.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/packages/byte_source.hpp"
#include "platform/packages/package_error.hpp"

namespace quenlith::platform::packages::detail {

struct ReadArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<struct archive, ReadArchiveFree>;
using WriteArchive = std::unique_ptr<struct archive, WriteArchiveFree>;

// Where libarchive reads: the source, the position of the next read, and the block it last got.
struct SourceCursor {
    const ByteSource* source = nullptr;
    std::uint64_t position = 0;
    std::vector<char> block = std::vector<char>(1 << 16);
};

// A reader of the xar format only, reading `cursor` (which must outlive it) with seeks and skips.
std::expected<ReadArchive, PackageError> openXarReader(SourceCursor& cursor);

// The libarchive message of `a`, or `fallback`.
std::string archiveMessage(struct archive* a, const char* fallback);

// A malformedArchive error for `what` with libarchive's message.
PackageError archiveError(struct archive* a, const std::string& what);

} // namespace quenlith::platform::packages::detail
