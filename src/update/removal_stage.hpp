#pragma once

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
// a folder of the user's, mode 0700, holding exactly the three files below: the update helper, which
// Guardian writes (root's, execute-only, so that no process of the user can attach to it as it starts),
// and the package and the request, the user's.
inline constexpr std::string_view removalStagePrefix = policyd::PolicyProductLocations::removalStagePrefix;
inline constexpr std::string_view stagedHelperName = policyd::PolicyProductLocations::stagedHelperName;
inline constexpr std::string_view stagedPackageName = "Quenlith Maintenance.pkg";
inline constexpr std::string_view stagedRequestName = "request.json";
inline constexpr std::array<std::string_view, 3> removalStageFiles{stagedHelperName, stagedPackageName, stagedRequestName};

inline constexpr std::int64_t maximumStagedHelperBytes = policyd::PolicyProductLocations::maximumStagedHelperBytes;
inline constexpr std::int64_t maximumStagedPackageBytes = 268435456;

// The user's two files of a new stage.
struct RemovalStageContents {
    std::string request; // canonical request bytes, mode 0600
    std::string package; // mode 0600
};

// Makes a new stage folder under `layout` (mode 0700; "Could not prepare removal recovery." when it
// cannot be made). The path of the new folder.
Result<std::filesystem::path> createRemovalStage(const platform::layout::Layout& layout);

// The canonical path of the stage `stage` made under `layout` (the prefix unmapped), as Guardian is
// asked about it.
std::string canonicalRemovalStage(const std::filesystem::path& stage, const platform::layout::Layout& layout);

// Fills the empty stage `stage`: the request, then `placeHelper` (which has Guardian write the helper),
// then the package; the user's files each created anew (never over an existing entry) and given their
// mode ("Could not protect removal recovery." when that fails), the folder synced. A write failure, or
// the failure of `placeHelper`, is passed on.
Result<void> writeRemovalStage(const std::filesystem::path& stage, const RemovalStageContents& contents,
                               const std::function<Result<void>()>& placeHelper);

// Takes a stage that failed to start away again: its three files (one that is missing is fine) and the
// folder, which must then be gone. False when something of it remains.
bool discardRemovalStage(const std::filesystem::path& stage);

// The stage as a removal may trust it: run by a user other than root, at a canonical stage path, a
// folder of this user's with mode 0700 holding exactly the three files, each of a single link: the
// helper root's of mode 02711 (set-group-ID in the product's group, which Guardian checks), the request
// and the package this user's of mode 0600; a valid request,
// and a package that is the one the request names. Returns the request.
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
