#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/fs/result.hpp"

namespace quenlith::platform::fs {

// Writes `bytes` as `name` in the folder open at `dirfd`: a new file beside it with exactly `mode`,
// owned by this process, flushed, renamed over `name`, and the folder flushed. Readers see the old
// content or the new one, never a part of either. On failure the new file is removed and `name` is
// left as it was.
Result<void> replaceFileAt(int dirfd, const std::string& name, std::string_view bytes, mode_t mode);

} // namespace quenlith::platform::fs
