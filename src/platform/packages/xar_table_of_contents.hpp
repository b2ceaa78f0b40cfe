#pragma once

#include <cstdint>
#include <expected>

#include "platform/packages/byte_source.hpp"
#include "platform/packages/package_error.hpp"

namespace quenlith::platform::packages {

// The largest table of contents a xar archive may hold, inflated. libarchive inflates and parses the
// whole table, however large the header says it is or it turns out to be, before it reports the first
// entry, and keeps an entry for every file it names.
inline constexpr std::uint64_t kMaximumTableOfContentsBytes = std::uint64_t{4} << 20;

// Checks the table of contents of the xar archive `archive` before libarchive reads it: the size its
// header names is at most kMaximumTableOfContentsBytes, its compressed bytes lie within the archive,
// and inflating them (stopped as soon as they go beyond) gives no more than that size. Bytes that are
// no xar header are left to libarchive to refuse.
std::expected<void, PackageError> checkXarTableOfContents(const ByteSource& archive);

} // namespace quenlith::platform::packages
