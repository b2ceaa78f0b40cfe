#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/unique_fd.hpp"
#include "storage/quenlith_update_swap_record.hpp"
#include "update_helper/apply_failure.hpp"

namespace quenlith::update_helper {

using storage::decodeSwapRecord;
using storage::encodeSwapRecord;
using storage::isStagingFolderName;
using storage::maximumSwapRecordBytes;
using storage::stagingPrefix;
using storage::SwapRecord;
using storage::swapRecordName;

// The most entries of the installed application's folder that are looked through for staging folders.
inline constexpr std::size_t maximumStagingNeighbours = 4096;

// The private staging folder of one apply run, ".quenlith-stage-<uuid>" (0700) in the installed
// application's folder. The run holds an exclusive lock on it from the moment it exists, which tells a
// later run that it is still in use. Unless kept, it is removed with everything in it, without
// following links, when the object goes; every creation and removal is flushed to disk.
class StagingFolder {
public:
    StagingFolder() = default;
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    // Makes the folder in `parent` (reached without links) and takes its lock. A folder that cannot
    // be made gives the file-system error; one that cannot be secured is removed again
    // ("private update staging directory could not be secured").
    HelperResult<void> create(const std::filesystem::path& parent);

    bool exists() const { return folder_.valid(); }
    const std::filesystem::path& path() const { return path_; }
    int descriptor() const { return folder_.get(); }

    // Writes the record beside the bundles (0600), flushed with the folder.
    HelperResult<void> write(const SwapRecord& record);
    // The folder stays when the object goes.
    void keep() { keep_ = true; }
    // Each entry it holds besides the record, with the digest of its tree (storage::keptTreeDigest):
    // what a kept folder's record names, so that root removes nothing else. Empty when any of them
    // cannot be described.
    std::map<std::string, std::string> describeEntries() const;
    // Removes it now; errors are ignored.
    void remove();

private:
    std::filesystem::path path_;
    std::string name_;
    platform::fs::UniqueFd parent_;
    platform::fs::UniqueFd folder_;
    bool keep_ = false;
};

} // namespace quenlith::update_helper
