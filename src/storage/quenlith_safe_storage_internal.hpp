#pragma once

// Shared by the safe storage's own files only.

#include <cerrno>
#include <string_view>

#include "platform/fs/at.hpp"
#include "storage/quenlith_safe_storage.hpp"

namespace quenlith::storage::safe_storage_detail {

// The name has the form of a write temporary (prefix and suffix; the middle is not checked).
inline bool isTemporaryName(std::string_view name) {
    return name.starts_with(QuenlithSafeStorage::temporaryPrefix) &&
           name.ends_with(QuenlithSafeStorage::temporarySuffix);
}

// Flushes a directory. Flushing one is not supported everywhere; that is not an error.
inline bool directoryFlushed(int fd) {
    auto synced = platform::fs::sync(fd);
    return synced || synced.error() == EINVAL || synced.error() == ENOTSUP;
}

} // namespace quenlith::storage::safe_storage_detail
