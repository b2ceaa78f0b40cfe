#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "update/package_update_services.hpp"
#include "update/removal_request.hpp"

namespace quenlith::update::QuenlithPackageUpdate {

// A removal stage is this prefix (canonical; the Layout maps it) followed by a new UUID in lowercase:
// a folder of the user's, mode 0700, holding exactly the three files below.
inline constexpr std::string_view removalStagePrefix = "/private/tmp/Quenlith-removal-";
inline constexpr std::string_view stagedHelperName = "QuenlithUpdateHelper";
inline constexpr std::string_view stagedPackageName = "Quenlith Maintenance.pkg";
inline constexpr std::string_view stagedRequestName = "request.json";
inline constexpr std::array<std::string_view, 3> removalStageFiles{stagedHelperName, stagedPackageName, stagedRequestName};

inline constexpr std::int64_t maximumStagedHelperBytes = 67108864;
inline constexpr std::int64_t maximumStagedPackageBytes = 268435456;

// The three files of a new stage, written in this order.
struct RemovalStageContents {
    std::string request; // canonical request bytes, mode 0600
    std::string helper;  // mode 0755
    std::string package; // mode 0600
};

// Makes a new stage folder under `layout` (mode 0700; "Could not prepare removal recovery." when it
// cannot be made). The path of the new folder.
Result<std::filesystem::path> createRemovalStage(const platform::layout::Layout& layout);

// Writes the three files into the empty stage `stage`, each created anew (never over an existing
// entry) and given its mode ("Could not protect removal recovery." when that fails), the folder
// synced. A write failure is passed on.
Result<void> writeRemovalStage(const std::filesystem::path& stage, const RemovalStageContents& contents);

// Takes a stage that failed to start away again: its three files (one that is missing is fine) and the
// folder, which must then be gone. False when something of it remains.
bool discardRemovalStage(const std::filesystem::path& stage);

// The stage as a removal may trust it: run by a user other than root, at a canonical stage path, a
// folder of this user's with mode 0700 holding exactly the three files with their owner, single link
// and modes, a valid request, and a package that is the one the request names. Returns the request.
Result<RemovalRequest> validateRemovalStage(const std::filesystem::path& stage, const platform::layout::Layout& layout);

// Deletes a valid stage: its files relative to the open folder, then the folder once it is proven to
// be the same one.
Result<void> cleanupRemovalStage(const std::filesystem::path& stage, const platform::layout::Layout& layout);

// Fails with "The running remover does not match the saved recovery helper." unless the file this
// process runs is `stagedHelper` (read from /proc/self/exe; a replaced image never matches).
Result<void> validateRemovalHelperLocation(const std::filesystem::path& stagedHelper);

// What the user can do about an incomplete removal: renew it in the application's settings, or, with
// the application gone, resume it in a terminal with the staged helper (the command quoted for the
// shell).
std::string removalRecoveryInstructions(const std::filesystem::path& stage, bool applicationPresent);

} // namespace quenlith::update::QuenlithPackageUpdate
