/*
 * Authenticates installed code by its metadata and signature, reads the installed application's
 * version and opens the application again. Both verifyCode overloads end in one shared routine and
 * differ only in how Guardian is asked about programs this user cannot read. installedVersion runs
 * that check first and reads the property list only after it passes, so a version is never
 * reported for a bundle that failed it. reopen verifies nothing itself. Failures come back as
 * error results, and no state is kept between calls.
 */
#include "update/code_identity.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstring>

#include "platform/bundle/running_bundle.hpp"
#include "platform/codesign/code_signing.hpp"
#include "platform/codesign/info_plist.hpp"
#include "platform/layout/layout_environment.hpp"
#include "platform/proc/child_process.hpp"
#include "platform/proc/display_environment.hpp"
#include "policy_clients/policy_client.hpp"
#include "storage/quenlith_protection_components.hpp"
#include "update/verified_installer_script.hpp"

namespace quenlith::update::QuenlithPackageUpdate {
namespace {

constexpr std::int64_t kMaximumInfoPlistBytes = 1048576;

// The program the code at `path` runs: the file itself, or a bundle's "Contents/MacOS/<CFBundleExecutable>".
std::optional<std::filesystem::path> mainExecutableOf(const std::filesystem::path& path, const struct stat& status) {
    if (S_ISREG(status.st_mode)) {
        return path;
    }
    // The bundle is not authenticated yet at this point. Its property list serves only to find the
    // program, so the name is checked below before it becomes part of a path.
    const auto plist = platform::bundle::readInfoPlist(path);
    if (!plist || !plist->is_object()) {
        return std::nullopt;
    }
    const auto executable = plist->find("CFBundleExecutable");
    // A name holding a slash, such as "../../other", could lead out of Contents/MacOS. Such a
    // name, an empty one or a value that is not text gives no program, and the caller then falls
    // through to the local signature check instead of asking Guardian.
    if (executable == plist->end() || !executable->is_string() || executable->get_ref<const std::string&>().empty() ||
        executable->get_ref<const std::string&>().find('/') != std::string::npos) {
        return std::nullopt;
    }
    return path / "Contents/MacOS" / executable->get<std::string>();
}

// Judges the metadata first, then lets one of two signature checks decide: Guardian's answer
// through `check` when root's program cannot be read here, the local strict validation otherwise.
// Both get the same requirement text, so neither path asks for less than the other.
Result<void> verifyCodeWith(const std::filesystem::path& path, std::string_view identifier, uid_t owner,
                            const platform::layout::Layout& layout, const platform::xpc::InstalledCodeCheck& check) {
    struct stat status {};
    // A symbolic link at `path` fails the file-or-folder test instead of being judged by its
    // target. Mode 0755 passes; 0775 is refused because its group write bit is set.
    if (::lstat(path.c_str(), &status) != 0 || status.st_uid != owner || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        !(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))) {
        return std::unexpected(Error::invalid("The installed update code has unsafe metadata."));
    }
    const auto unauthenticated = [] {
        return std::unexpected(Error::invalid("The installed update code could not be authenticated."));
    };
    // The product's programs are installed execute-only: root's code its user may run but not read is
    // checked by Guardian, which answers where the code it validated lives.
    const auto program = owner == 0 ? mainExecutableOf(path, status) : std::nullopt;
    // Any failure of access leads here, not only a denied read: a program that does not exist is
    // also put to Guardian rather than to the local check.
    if (program && ::access(program->c_str(), R_OK) != 0) {
        const auto checked = check(identifier, codeRequirement(identifier));
        // A valid answer about another copy is not enough. For a bundle A.app whose
        // CFBundleExecutable is "Q", the answer must name A.app as the code and
        // A.app/Contents/MacOS/Q as the program. The paths are compared as written, with no links
        // resolved.
        if (!checked || checked->code != path || checked->executable != *program) {
            return unauthenticated();
        }
        return {};
    }
    const platform::codesign::CodeSigning signing(layout);
    // Reached for code of owners other than root, for root's readable programs, and for bundles
    // whose program could not be determined.
    if (!signing.checkStaticCode(path, codeRequirement(identifier), platform::codesign::Validation::strict)) {
        return unauthenticated();
    }
    return {};
}

} // namespace

// Both conditions are needed: the team alone would let another of the maker's programs pass for
// this one. `identifier` is inserted without escaping, so it must be a plain identifier without
// quotes.
std::string codeRequirement(std::string_view identifier) {
    return "anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(kInstallerTeam) +
           "\" and identifier \"" + std::string(identifier) + "\"";
}

Result<void> verifyCode(const std::filesystem::path& path, std::string_view identifier, uid_t owner,
                        const platform::layout::Layout& layout) {
    return verifyCodeWith(path, identifier, owner, layout, clients::daemonInstalledCodeCheck(layout));
}

Result<void> verifyCode(const std::filesystem::path& path, std::string_view identifier, uid_t owner,
                        const PackageUpdateServices& services) {
    // Without a way to ask Guardian, code this user may not read is not authenticated.
    const platform::xpc::InstalledCodeCheck unanswered = [](std::string_view, std::string_view) {
        return std::expected<platform::xpc::VouchedCode, std::string>(std::unexpected(std::string("no check")));
    };
    // An unset check is never called. The refusing one takes its place, which turns the case into
    // an ordinary error result and leaves the local signature check unaffected.
    return verifyCodeWith(path, identifier, owner, services.layout,
                          services.installedCodeCheck ? services.installedCodeCheck : unanswered);
}

Result<InstalledVersion> installedVersion(const platform::layout::Layout& layout) {
    const auto bundle = layout.resolve(application);
    if (auto verified = verifyCode(bundle, applicationIdentifier, 0, layout); !verified) {
        return std::unexpected(verified.error());
    }
    using StableRegularFile = storage::QuenlithProtectionComponentsVerifier::StableRegularFile;
    auto file = StableRegularFile::open(bundle / "Contents/Info.plist", 0, kMaximumInfoPlistBytes);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto bytes = file->read();
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    auto plist = platform::codesign::parseInfoPlist(*bytes);
    if (!plist) {
        return std::unexpected(Error::invalid(plist.error()));
    }
    const auto invalid = [] { return std::unexpected(Error::invalid("The installed application identity is invalid.")); };
    if (!plist->is_object()) {
        return invalid();
    }
    const auto version = plist->find("CFBundleShortVersionString");
    const auto build = plist->find("CFBundleVersion");
    // Both values must be stored as text. A build written as the string "412" goes on to be
    // parsed, while the number 412 is refused here.
    if (version == plist->end() || !version->is_string() || build == plist->end() || !build->is_string()) {
        return invalid();
    }
    const auto number = platform::bundle::decimalBuildNumber(build->get_ref<const std::string&>());
    if (!number) {
        return invalid();
    }
    return InstalledVersion{version->get<std::string>(), *number};
}

Result<void> reopen(const PackageUpdateServices& services) {
    platform::proc::ChildOptions options;
    auto environment = platform::proc::toolEnvironmentWithLocale();
    for (auto& entry : platform::layout::layoutEnvironment(services.layout)) {
        environment.push_back(std::move(entry));
    }
    // The application shows windows: it needs the display this helper was given.
    for (auto& entry : platform::proc::displayEnvironment()) {
        environment.push_back(std::move(entry));
    }
    options.environment = std::move(environment);
    options.output = platform::proc::ChildOutput::discard;
    options.timeLimit = services.reopenTimeLimit;
    const auto result = platform::proc::runChild(services.layout.tool("/usr/bin/open"),
                                                 {services.layout.resolve(application).string()}, options);
    // Two failures are told apart: the tool never started, reported with the system's error text,
    // or it ran and ended with a non-zero status. In the second case the text sends the user to
    // Applications, because only the opening failed.
    if (!result.launched) {
        return std::unexpected(Error::invalid(std::string("The application could not be opened: ") +
                                              std::strerror(result.launchError)));
    }
    if (result.terminationStatus() != 0) {
        return std::unexpected(Error::invalid("Quenlith was updated. Open it from Applications to continue."));
    }
    return {};
}

} // namespace quenlith::update::QuenlithPackageUpdate
