/*
 * Maps a signing identifier to the canonical paths of its installed program, then checks what is
 * installed there and answers with a description of it. The check settles the identifier, the
 * requirement text, the executable's file entry and the signature in that order, so the refusal
 * returned names the first that failed. Canonical paths become real ones only through the layout.
 */
#include "policy_identity/policy_installed_code.hpp"

#include "policy_identity/policy_product_group.hpp"

#include <sys/stat.h>

#include "platform/codesign/code_signing.hpp"
#include "platform/codesign/requirement.hpp"
#include "policy_identity/policy_product_locations.hpp"

namespace quenlith::policyd::PolicyInstalledCode {

namespace {

constexpr std::string_view kApplicationExecutable = "/Applications/Quenlith.app/Contents/MacOS/Quenlith";
constexpr std::string_view kRuntimeExecutable =
    "/Library/Application Support/Quenlith Runtime/QuenlithRuntime.app/Contents/MacOS/QuenlithRuntime";
constexpr std::string_view kNativeHost = "/Applications/Quenlith.app/Contents/Helpers/QuenlithNativeHost";
constexpr std::string_view kUpdateHelper =
    "/Applications/Quenlith.app/Contents/Library/LaunchServices/QuenlithUpdateHelper";

} // namespace

InstalledProgram installedProgram(std::string_view signingIdentifier) {
    if (signingIdentifier == PolicyProductLocations::applicationIdentifier) {
        return {PolicyProductLocations::applicationBundle, kApplicationExecutable};
    }
    if (signingIdentifier == PolicyProductLocations::runtimeIdentifier) {
        return {PolicyProductLocations::runtimeBundle, kRuntimeExecutable};
    }
    if (signingIdentifier == PolicyProductLocations::nativeHostIdentifier) {
        // This program and the update helper are single executables, so the code to check and its
        // main executable are the same path.
        return {kNativeHost, kNativeHost};
    }
    if (signingIdentifier == PolicyProductLocations::updateHelperIdentifier) {
        return {kUpdateHelper, kUpdateHelper};
    }
    return {};
}

std::expected<platform::xpc::VouchedCode, std::string> check(const platform::layout::Layout& layout,
                                                            std::string_view signingIdentifier,
                                                            std::string_view requirement) {
    const auto program = installedProgram(signingIdentifier);
    if (program.code.empty()) {
        return std::unexpected(std::string(unknownProgram));
    }
    // An overlong requirement is refused before parsing, with the same reason as one that does not
    // parse: 4096 bytes pass, 4097 do not.
    if (requirement.size() > maximumRequirementBytes) {
        return std::unexpected(std::string(code));
    }
    const auto parsed = platform::codesign::Requirement::parse(requirement);
    if (!parsed) {
        return std::unexpected(std::string(code));
    }
    // The executable's own entry, never followed: only root may change it and no user may read it.
    const auto executable = layout.resolve(program.executable);
    struct stat st {};
    if (::lstat(executable.c_str(), &st) != 0 || !PolicyProductGroup::isInstalledProgram(st, PolicyProductGroup::lookup(layout))) {
        return std::unexpected(std::string(unsafeInstallation));
    }
    const platform::codesign::CodeSigning signing(layout);
    const auto checked = signing.checkStaticCode(layout.resolve(program.code), *parsed, platform::codesign::Validation::strict);
    // Meeting the caller's requirement is not enough, as that text may be loose enough to fit
    // other code: the identifier found must be the one asked for. The main executable must also be
    // the very path whose entry was examined above, or that examination would speak about a
    // different file.
    if (!checked || !checked->identifier || *checked->identifier != signingIdentifier ||
        checked->mainExecutable != executable) {
        return std::unexpected(std::string(code));
    }
    return platform::xpc::VouchedCode{*checked->identifier, checked->cdhashHex(), checked->mainExecutable, checked->path};
}

} // namespace quenlith::policyd::PolicyInstalledCode
