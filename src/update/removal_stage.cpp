/*
 * Makes, fills, checks and removes the private folder that a removal of the product works from.
 * createRemovalStage and writeRemovalStage build it; validateRemovalStage then proves again, from
 * the file system alone, that the folder, its two files and the root-owned helper are in the
 * expected state, and returns the parsed request. cleanupRemovalStage deletes only a folder that
 * passes the same user-side check, while discardRemovalStage skips that check and takes away a
 * stage that may be half filled. No state is kept in memory between the calls; the path and the
 * layout tie them together.
 */
#include "policy_shared/domain/policy_validation.hpp"
#include "update/removal_stage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/crypto/random.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/io.hpp"
#include "storage/quenlith_protection_components.hpp"
#include "update/verified_installer_script.hpp"

namespace quenlith::update::QuenlithPackageUpdate {
namespace {

namespace fs = platform::fs;
using StableRegularFile = storage::QuenlithProtectionComponentsVerifier::StableRegularFile;

Error filesChanged() { return Error::invalid("The removal recovery files changed."); }

std::string errnoText(int error) { return std::strerror(error); }

// The stage's own part, the user's folder and files: its request.
Result<RemovalRequest> validateUserStage(const std::filesystem::path& stage, const platform::layout::Layout& layout) {
    const uid_t user = ::getuid();
    const std::string prefix = layout.resolve(removalStagePrefix).string();
    const std::string& path = stage.native();
    // Root is refused, and so is a process whose real and effective users differ. The prefix test
    // must come before substr, which would throw on a path shorter than the prefix; what follows
    // the prefix has to be a UUID and nothing else, so a deeper path does not pass.
    if (user == 0 || user != ::geteuid() || !path.starts_with(prefix) ||
        !policy::PolicyValidation::isCanonicalUUID(std::string_view(path).substr(prefix.size()))) {
        return std::unexpected(Error::invalid("Invalid removal recovery location."));
    }
    // Everything below is read through the folder opened without following a link.
    auto folder = fs::openDirectory(path);
    const auto status = folder ? fs::statFd(folder->get()) : std::unexpected(folder.error());
    // The mask keeps the set-ID and sticky bits, so 02700 is refused just as 0750 is.
    if (!status || !S_ISDIR(status->st_mode) || status->st_uid != user || (status->st_mode & 07777) != 0700) {
        return std::unexpected(Error::invalid("The removal recovery directory changed."));
    }
    // One entry more than expected is enough to tell: with two expected files the listing asks for
    // three, and a third entry makes the size differ.
    auto listing = fs::listDirectory(folder->get(), removalStageFiles.size() + 1);
    if (!listing || listing->truncated || listing->entries.size() != removalStageFiles.size()) {
        return std::unexpected(filesChanged());
    }
    for (const auto name : removalStageFiles) {
        const bool listed = std::any_of(listing->entries.begin(), listing->entries.end(),
                                        [&](const fs::DirectoryEntry& entry) { return entry.name == name; });
        const auto file = listed ? fs::statAt(folder->get(), std::string(name)) : std::unexpected(ENOENT);
        // A link count above one would mean that the file has another name, perhaps outside this
        // folder, through which it could be changed.
        if (!file || !S_ISREG(file->st_mode) || file->st_uid != user || file->st_nlink != 1 ||
            (file->st_mode & 07777) != 0600) {
            return std::unexpected(filesChanged());
        }
    }
    auto requestFile = StableRegularFile::open(stage / stagedRequestName, user, RemovalRequest::maximumBytes);
    if (!requestFile) {
        return std::unexpected(requestFile.error());
    }
    auto requestBytes = requestFile->read();
    if (!requestBytes) {
        return std::unexpected(requestBytes.error());
    }
    auto request = RemovalRequest::parse(*requestBytes);
    if (!request) {
        return std::unexpected(request.error());
    }
    auto package = StableRegularFile::open(stage / stagedPackageName, user, maximumStagedPackageBytes);
    if (!package) {
        return std::unexpected(package.error());
    }
    auto descriptor = package->byteDescriptor();
    if (!descriptor) {
        return std::unexpected(descriptor.error());
    }
    // Ties the two files together: the package must be the one that the request's identity
    // describes, not merely a file with the right name, owner and mode.
    if (*descriptor != request->identity.removalPackage) {
        return std::unexpected(Error::invalid("The preserved remover differs from its saved descriptor."));
    }
    return request;
}

} // namespace

std::filesystem::path stagedHelper(const platform::layout::Layout& layout, uid_t uid) {
    return layout.resolve(policyd::PolicyProductLocations::stagedHelperPath(uid));
}

Result<std::filesystem::path> createRemovalStage(const platform::layout::Layout& layout) {
    const std::filesystem::path stage = layout.resolve(removalStagePrefix).string() + platform::crypto::randomUUID();
    if (::mkdir(stage.c_str(), 0700) != 0) {
        return std::unexpected(Error::invalid("Could not prepare removal recovery."));
    }
    return stage;
}

std::string canonicalRemovalStage(const std::filesystem::path& stage, const platform::layout::Layout& layout) {
    const std::string prefix = layout.resolve(removalStagePrefix).string();
    const std::string& path = stage.native();
    // If the layout maps a prefix /a/s- to /r/a/s-, then /r/a/s-U becomes /a/s-U; a path outside
    // the prefix gives an empty string.
    return path.starts_with(prefix) ? std::string(removalStagePrefix) + path.substr(prefix.size()) : std::string();
}

Result<void> writeRemovalStage(const std::filesystem::path& stage, const RemovalStageContents& contents,
                               const std::function<Result<void>()>& placeHelper) {
    auto folder = fs::openDirectory(stage.string());
    if (!folder) {
        return std::unexpected(Error::invalid("Could not open " + stage.string() + ": " + errnoText(folder.error())));
    }
    const auto write = [&](std::string_view name, const std::string& bytes) -> Result<void> {
        const std::string file(name);
        auto fd = fs::openAt(folder->get(), file, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!fd) {
            return std::unexpected(Error::invalid("Could not create " + file + ": " + errnoText(fd.error())));
        }
        if (auto written = fs::writeAll(fd->get(), bytes); !written) {
            return std::unexpected(Error::invalid("Could not write " + file + ": " + errnoText(written.error())));
        }
        // The umask can take bits from the mode given at creation, for example 0200 would leave
        // 0400; validateUserStage accepts exactly 0600, so the mode is set again.
        if (!fs::changeMode(fd->get(), 0600)) {
            return std::unexpected(Error::invalid("Could not protect removal recovery."));
        }
        if (auto synced = fs::sync(fd->get()); !synced) {
            return std::unexpected(Error::invalid("Could not write " + file + ": " + errnoText(synced.error())));
        }
        return {};
    };
    if (auto written = write(stagedRequestName, contents.request); !written) {
        return written;
    }
    if (auto placed = placeHelper(); !placed) {
        return placed;
    }
    if (auto written = write(stagedPackageName, contents.package); !written) {
        return written;
    }
    if (auto synced = fs::sync(folder->get()); !synced) {
        return std::unexpected(Error::invalid("Could not write " + stage.string() + ": " + errnoText(synced.error())));
    }
    return {};
}

bool discardRemovalStage(const std::filesystem::path& stage) {
    bool complete = true;
    for (const auto name : removalStageFiles) {
        // The loop goes on after a failure, so as much as possible is deleted; a file that was
        // never written is no failure.
        if (::unlink((stage / name).c_str()) != 0 && errno != ENOENT) {
            complete = false;
        }
    }
    if (::rmdir(stage.c_str()) != 0) {
        complete = false;
    }
    struct stat status {};
    // errno is read straight after the lstat that sets it, so this order of operands matters; the
    // stage counts as gone only on ENOENT, not on, say, a permission error.
    return complete && ::lstat(stage.c_str(), &status) != 0 && errno == ENOENT;
}

Result<RemovalRequest> validateRemovalStage(const std::filesystem::path& stage, const platform::layout::Layout& layout) {
    auto request = validateUserStage(stage, layout);
    if (!request) {
        return request;
    }
    // Only root can have made a root-owned set-group-ID file, and root makes one there only as
    // Guardian's copy.
    struct stat helper {};
    // lstat does not follow a link, so a symbolic link to some root-owned file fails the
    // regular-file test.
    if (::lstat(stagedHelper(layout, ::getuid()).c_str(), &helper) != 0 || !S_ISREG(helper.st_mode) ||
        helper.st_uid != 0 || helper.st_nlink != 1 ||
        (helper.st_mode & 07777) != policyd::PolicyProductLocations::executeOnlyMode) {
        return std::unexpected(filesChanged());
    }
    return request;
}

Result<void> cleanupRemovalStage(const std::filesystem::path& stage, const platform::layout::Layout& layout) {
    if (auto valid = validateUserStage(stage, layout); !valid) {
        return std::unexpected(valid.error());
    }
    auto folder = fs::openDirectory(stage.string());
    if (!folder) {
        return std::unexpected(Error::invalid("Could not open the recovery directory for cleanup."));
    }
    const auto opened = fs::statFd(folder->get());
    if (!opened) {
        return std::unexpected(Error::invalid("Could not inspect the recovery directory."));
    }
    for (const auto name : removalStageFiles) {
        if (!fs::unlinkAt(folder->get(), std::string(name))) {
            return std::unexpected(Error::invalid("Could not delete recovery file " + std::string(name) + "."));
        }
    }
    // The path must still name the folder whose files were just deleted before it is removed.
    struct stat now {};
    struct stat gone {};
    // The steps run left to right and stop at the first failure: store the deletions, compare the
    // path with the folder opened earlier, remove it, then confirm that the path is gone. rmdir
    // takes only an empty folder, so a file added meanwhile makes this fail instead of being lost.
    const bool removed = fs::sync(folder->get()).has_value() && ::lstat(stage.c_str(), &now) == 0 &&
                         fs::sameFile(now, *opened) && ::rmdir(stage.c_str()) == 0 &&
                         ::lstat(stage.c_str(), &gone) != 0 && errno == ENOENT;
    if (!removed) {
        return std::unexpected(Error::invalid("Recovery cleanup is incomplete at " + stage.string() + "."));
    }
    return {};
}

Result<void> validateRemovalHelperLocation(const std::filesystem::path& stagedHelper) {
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink adds no terminator and cuts silently, so a result of all 4096 bytes may be
    // incomplete and is refused. Linux appends " (deleted)" to the link once the file is unlinked,
    // and the comparison then fails.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer ||
        std::string_view(buffer, static_cast<std::size_t>(length)) != stagedHelper.native()) {
        return std::unexpected(Error::invalid("The running remover does not match the saved recovery helper."));
    }
    return {};
}

std::string removalRecoveryInstructions(const std::filesystem::path& stage, const std::filesystem::path& helper,
                                        bool applicationPresent) {
    if (applicationPresent) {
        return "Retry now, or close this window and start removal again in Quenlith Settings to renew its "
               "authorization.";
    }
    // Both paths are quoted, so a space in one does not split the pasted command into more
    // arguments.
    return "Retry now, or keep the recovery files and resume the existing removal transaction in a terminal:\n\n" +
           shellQuote(helper.string()) + " --resume-removal " + shellQuote(stage.string());
}

} // namespace quenlith::update::QuenlithPackageUpdate
