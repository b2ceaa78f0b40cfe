#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "policy_identity/policy_product_locations.hpp"
#include "update/package_update_services.hpp"
#include "update/removal_request.hpp"

namespace quenlith::update::QuenlithPackageUpdate {

// A removal stage is this prefix (canonical; the Layout maps it) followed by a new UUID in lowercase:
// a folder of the user's, mode 0700, holding exactly the user's two files below, the package and the
// request. The update helper it runs is Guardian's copy in root's folder of the user (stagedHelper),
// root's and execute-only, so that no process of the user can attach to it as it starts, nor move it.
inline constexpr std::string_view removalStagePrefix = policyd::PolicyProductLocations::removalStagePrefix;
inline constexpr std::string_view stagedHelperName = policyd::PolicyProductLocations::stagedHelperName;
inline constexpr std::string_view stagedPackageName = "Quenlith Maintenance.pkg";
inline constexpr std::string_view stagedRequestName = "request.json";
inline constexpr std::array<std::string_view, 2> removalStageFiles{stagedPackageName, stagedRequestName};

inline constexpr std::int64_t maximumStagedHelperBytes = policyd::PolicyProductLocations::maximumStagedHelperBytes;
inline constexpr std::int64_t maximumStagedPackageBytes = 268435456;

// The user's two files of a new stage.
struct RemovalStageContents {
    std::string request; // canonical request bytes, mode 0600
    std::string package; // mode 0600
};

// Where Guardian writes the update helper that the user `uid`'s removal runs, under `layout`.
std::filesystem::path stagedHelper(const platform::layout::Layout& layout, uid_t uid);

// Makes a new stage folder under `layout` (mode 0700; "Could not prepare removal recovery." when it
// cannot be made). The path of the new folder.
Result<std::filesystem::path> createRemovalStage(const platform::layout::Layout& layout);

// The canonical path of the stage `stage` made under `layout` (the prefix unmapped), as Guardian is
// asked about it.
std::string canonicalRemovalStage(const std::filesystem::path& stage, const platform::layout::Layout& layout);

// Fills the empty stage `stage`: the request, then `placeHelper` (which has Guardian write the helper
// in its own folder), then the package; the user's files each created anew (never over an existing entry) and given their
// mode ("Could not protect removal recovery." when that fails), the folder synced. A write failure, or
// the failure of `placeHelper`, is passed on.
Result<void> writeRemovalStage(const std::filesystem::path& stage, const RemovalStageContents& contents,
                               const std::function<Result<void>()>& placeHelper);

// Takes a stage that failed to start away again: its two files (one that is missing is fine) and the
// folder, which must then be gone. False when something of it remains. Guardian's copy of the helper is
// Guardian's to take away.
bool discardRemovalStage(const std::filesystem::path& stage);

// The stage as a removal may trust it: run by a user other than root, at a canonical stage path, a
// folder of this user's with mode 0700 holding exactly the two files, each this user's, of a single
// link and of mode 0600; a valid request, and a package that is the one the request names; and the
// user's staged helper (stagedHelper) root's, of a single link and of mode 02711 (set-group-ID in the
// product's group, which Guardian checks). Returns the request.
Result<RemovalRequest> validateRemovalStage(const std::filesystem::path& stage, const platform::layout::Layout& layout);

// Deletes a stage that is valid but for the staged helper (which Guardian, or the removal, takes away
// with the ticket): its files relative to the open folder, then the folder once it is proven to be the
// same one.
Result<void> cleanupRemovalStage(const std::filesystem::path& stage, const platform::layout::Layout& layout);

// Fails with "The running remover does not match the saved recovery helper." unless the file this
// process runs is `stagedHelper` (read from /proc/self/exe; a replaced image never matches).
Result<void> validateRemovalHelperLocation(const std::filesystem::path& stagedHelper);

// What the user can do about an incomplete removal: renew it in the application's settings, or, with
// the application gone, resume it in a terminal with the staged helper `helper` (the command quoted
// for the shell).
std::string removalRecoveryInstructions(const std::filesystem::path& stage, const std::filesystem::path& helper,
                                        bool applicationPresent);

} // namespace quenlith::update::QuenlithPackageUpdate
