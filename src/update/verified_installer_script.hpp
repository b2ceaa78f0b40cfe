#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/layout/layout.hpp"
#include "policy_shared/protocol/policy_maintenance_lease.hpp"
#include "storage/quenlith_signed_manifest.hpp"
#include "storage/quenlith_update_security_error.hpp"

// The one narrow door to root for installing an update package or running the product's removal
// package: a self-contained zsh script that trusts neither the path, the file nor the package it is
// handed, run once through the administrator prompt by one of the two administrator scripts below.
namespace quenlith::update::QuenlithPackageUpdate {

// The Developer ID Installer team a package must be signed by.
inline constexpr std::string_view kInstallerTeam = "7QK2M5ZR9W";
// The removal package's identifier.
inline constexpr std::string_view kRemovalPackageIdentifier = "com.quenlith.pkg.policy-removal";
// The script's own exit statuses: a private copy it could not clean up, and a failure after a removal
// package was installed.
inline constexpr int kCleanupFailedStatus = 74;
inline constexpr int kRemovalUnprovenStatus = 76;
// The administrator scripts' time limit.
inline constexpr std::int64_t kAuthorizationTimeoutSeconds = 86400;

inline constexpr std::string_view kUpdatePrompt = "Quenlith needs permission to install its verified update.";
inline constexpr std::string_view kRemovalPrompt = "Quenlith needs permission to complete the removal you selected.";

// A single-quoted shell word: every single quote becomes '\'' inside the quotes.
std::string shellQuote(std::string_view text);

// A double-quoted administrator-script literal: backslashes doubled, then double quotes, carriage
// returns and line feeds escaped as \", \r and \n.
std::string appleScriptQuote(std::string_view text);

// The verified installer script for the package at `package` (the source package, owned by `owner`),
// which must have the size and digest of `artifact`: an update without `removalScope`, the removal
// of that scope otherwise. Tools and product paths are those of `layout`. Fails with "The verified
// installer descriptor is invalid." for a package path that is not absolute or holds a NUL, owner 0,
// the scope "product_update", a size outside 1 ... 4294967296 or a digest that is not 64 lowercase
// hexadecimal characters.
std::expected<std::string, storage::QuenlithUpdateSecurityError>
installationCommand(const std::filesystem::path& package, const storage::QuenlithManifestArtifact& artifact,
                    std::uint32_t owner, std::optional<policy::PolicyProductScope> removalScope,
                    const platform::layout::Layout& layout);

// The shell command that runs `script`: zsh with an empty environment but PATH, LANG, LC_ALL and the
// layout's own variables, reading no start-up file, the script as its command string.
std::string installerShellCommand(std::string_view script, const platform::layout::Layout& layout);

// The administrator script of an update installation; its result is "installed", "cancelled" or
// "failed".
std::expected<std::string, storage::QuenlithUpdateSecurityError>
authorizationScript(const std::filesystem::path& package, const storage::QuenlithManifestArtifact& artifact,
                    std::uint32_t owner, const platform::layout::Layout& layout);

// The administrator script of a removal of `scope`, for a package owned by the current user; its result
// is "removed", "cancelled", "finalization-failed" or "failed". The scope "product_update" fails with
// "Invalid removal scope." before anything is built.
std::expected<std::string, storage::QuenlithUpdateSecurityError>
removalAuthorizationScript(const std::filesystem::path& package, const storage::QuenlithManifestArtifact& artifact,
                           policy::PolicyProductScope scope, const platform::layout::Layout& layout);
// The same for a package owned by `owner`.
std::expected<std::string, storage::QuenlithUpdateSecurityError>
removalAuthorizationScript(const std::filesystem::path& package, const storage::QuenlithManifestArtifact& artifact,
                           policy::PolicyProductScope scope, const platform::layout::Layout& layout, std::uint32_t owner);

} // namespace quenlith::update::QuenlithPackageUpdate
