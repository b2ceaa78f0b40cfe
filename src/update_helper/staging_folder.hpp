#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/unique_fd.hpp"
#include "update_helper/apply_failure.hpp"

namespace quenlith::update_helper {

inline constexpr std::string_view stagingPrefix = ".quenlith-stage-";

// ".quenlith-stage-" followed by a lowercase canonical UUID, exactly: the only names the helper
// makes beside the installed application, and the only ones a later run removes.
bool isStagingFolderName(std::string_view name);

// What an apply run writes into its staging folder before it may change the installed application, so
// that a later run can settle what a killed one left: the installed build, the candidate's build and
// code identity, and the daemon's lease.
struct SwapRecord {
    std::int64_t priorBuild = 0;
    std::int64_t candidateBuild = 0;
    std::string candidateCDHash;
    std::optional<std::string> transactionID;
    // The bundles may have been exchanged (written just before the first exchange).
    bool exchanged = false;
    // The run ended keeping both application trees for the user to sort out; nobody touches them.
    bool preserved = false;
    // The candidate is installed and verified and the lease has ended: all that is left is the prior
    // copy, which a later run removes.
    bool installed = false;
    friend bool operator==(const SwapRecord&, const SwapRecord&) = default;
};

inline constexpr std::string_view swapRecordName = "swap.json";
inline constexpr std::size_t maximumSwapRecordBytes = 4096;

// Canonical JSON, one line.
std::string encodeSwapRecord(const SwapRecord& record);
// None for anything that is not a record this helper writes.
std::optional<SwapRecord> decodeSwapRecord(std::string_view bytes);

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
