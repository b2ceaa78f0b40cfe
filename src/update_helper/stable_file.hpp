#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/fs/unique_fd.hpp"
#include "update_helper/apply_failure.hpp"

namespace quenlith::update_helper {

// A staged input another process of the same user left behind, opened once without following a link
// and checked on the open descriptor (regular file, owner, one link, not writable by group or others,
// 1 to the bound bytes). Every later read and digest goes through that descriptor, so a file swapped
// into the folder afterwards is never seen.
class StableFile {
public:
    static HelperResult<StableFile> open(const std::string& path, uid_t owner, std::int64_t maximumBytes);

    const std::string& path() const { return path_; }
    int descriptor() const { return descriptor_.get(); }
    // The status of the descriptor at opening; its size is the recorded size.
    const struct stat& metadata() const { return metadata_; }

    // The whole content, at most `maximumBytes`.
    HelperResult<std::string> read(std::int64_t maximumBytes) const;
    // SHA-256 of the content from offset 0, 64 lowercase hexadecimal characters (no size check).
    HelperResult<std::string> sha256() const;

private:
    StableFile(std::string path, platform::fs::UniqueFd descriptor, const struct stat& metadata)
        : path_(std::move(path)), descriptor_(std::move(descriptor)), metadata_(metadata) {}

    std::string path_;
    platform::fs::UniqueFd descriptor_;
    struct stat metadata_ {};
};

} // namespace quenlith::update_helper
