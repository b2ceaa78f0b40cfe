#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The update helper's staging folders beside the installed application and the record it keeps in
// each: written by the helper, read by its later runs and by the lifecycle tool, which removes the
// prior copy a finished update could not.
namespace quenlith::storage {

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
    // Once installed: what the run had to leave in the folder besides this record, because the user
    // could not remove it (each entry's name and the digest of its tree, storage::keptTreeDigest).
    // The lifecycle tool removes such a folder as root only while it holds exactly these.
    std::map<std::string, std::string> kept;
    friend bool operator==(const SwapRecord&, const SwapRecord&) = default;
};

inline constexpr std::string_view swapRecordName = "swap.json";
inline constexpr std::size_t maximumSwapRecordBytes = 4096;
inline constexpr std::size_t maximumKeptEntries = 16;

// Canonical JSON, one line.
std::string encodeSwapRecord(const SwapRecord& record);
// None for anything that is not a record the helper writes.
std::optional<SwapRecord> decodeSwapRecord(std::string_view bytes);

} // namespace quenlith::storage
