/*
 * Builds a package beside its final path and moves it into place when complete. The scripts
 * archive goes into an unnamed file, then a xar archive of PackageInfo and Scripts goes into a
 * hidden file with a random name. With an identity, a signature trailer made from the finished
 * archive is appended. The file then gets its mode, is flushed and is renamed over the output.
 * Errors between the creation of the hidden file and the end of the rename go through abandon,
 * which unlinks it.
 */
#include "platform/packages/package_builder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crypto/random.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "platform/packages/byte_source.hpp"
#include "platform/packages/scripts_archive.hpp"
#include "platform/packages/signed_package.hpp"
#include "platform/packages/xar_archive.hpp"

namespace quenlith::platform::packages {

std::expected<void, PackageError> buildPackage(const PackageInfo& info, const std::filesystem::path& scriptsFolder,
                                               const std::filesystem::path& output,
                                               const codesign::SigningIdentity* identity) {
    if (!isPackageIdentifier(info.identifier) || !isPackageVersion(info.version) || info.installLocation != "/") {
        return std::unexpected(PackageError{PackageErrorCode::invalidPackageInfo,
                                            "a package needs a valid identifier and version and installs at /"});
    }
    const std::string name = output.filename().string();
    // A bare "tool.pkg" has no parent path and means the current folder, while "out/tool.pkg"
    // gives "out".
    const std::filesystem::path folderPath = output.has_parent_path() ? output.parent_path() : ".";
    auto folder = fs::openDirectory(folderPath.string());
    // An output such as "out/" has no file name although its folder may open; EINVAL then stands
    // in for the missing errno.
    if (name.empty() || !folder) {
        return std::unexpected(systemPackageError("cannot open the folder of " + output.string(), folder ? EINVAL : folder.error()));
    }
    // "Scripts" is made first, in an unnamed file of the output's folder.
    const int scriptsRaw = ::openat(folder->get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (scriptsRaw < 0) {
        return std::unexpected(systemPackageError("cannot make a temporary file beside " + output.string(), errno));
    }
    // The file has no name, so closing this descriptor discards it and no return below needs to
    // clean it up.
    fs::UniqueFd scripts(scriptsRaw);
    if (auto written = writeScriptsArchive(scripts.get(), scriptsFolder); !written) {
        return written;
    }
    auto scriptsStatus = fs::statFd(scripts.get());
    if (!scriptsStatus) {
        return std::unexpected(systemPackageError("cannot inspect the scripts archive", scriptsStatus.error()));
    }
    const std::string temporary = "." + name + ".pkgbuild-" + crypto::randomUUID();
    // O_EXCL refuses a name that already exists, a link included. Reading is needed as well as
    // writing, because the signature is computed from this same descriptor.
    auto out = fs::openAt(folder->get(), temporary, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!out) {
        return std::unexpected(systemPackageError("cannot create a file beside " + output.string(), out.error()));
    }
    // The unlink result is dropped so that the caller sees the error that caused the failure.
    auto abandon = [&](PackageError error) -> std::expected<void, PackageError> {
        (void)fs::unlinkAt(folder->get(), temporary);
        return std::unexpected(std::move(error));
    };
    const std::string packageInfo = packageInfoDocument(info);
    // Neither byte source owns its data, so the string and the scripts descriptor must outlive the
    // write of the archive.
    const MemoryBytes packageInfoBytes(packageInfo);
    const FileBytes scriptsBytes(scripts.get(), static_cast<std::uint64_t>(scriptsStatus->st_size));
    if (auto written = writeXarArchive(out->get(), {XarMember{std::string(kPackageInfoMember), 0644, &packageInfoBytes},
                                                    XarMember{std::string(kScriptsMember), 0644, &scriptsBytes}});
        !written) {
        return abandon(written.error());
    }
    if (identity != nullptr) {
        auto archiveStatus = fs::statFd(out->get());
        if (!archiveStatus) {
            return abandon(systemPackageError("cannot inspect the archive", archiveStatus.error()));
        }
        // The size is taken before the trailer is added, so the signature covers the archive bytes
        // alone.
        const FileBytes archive(out->get(), static_cast<std::uint64_t>(archiveStatus->st_size));
        auto trailer = packageSignatureTrailer(archive, info.identifier, *identity);
        if (!trailer) {
            return abandon(trailer.error());
        }
        // The trailer has to begin where the archive ends, wherever the earlier writes and reads
        // left the file offset.
        if (::lseek(out->get(), 0, SEEK_END) < 0) {
            return abandon(systemPackageError("cannot write the signature", errno));
        }
        if (auto w = fs::writeAll(out->get(), *trailer); !w) {
            return abandon(systemPackageError("cannot write the signature", w.error()));
        }
    }
    // Flushing before the rename keeps a crash from leaving the final name on unfinished contents.
    if (!fs::changeMode(out->get(), 0644) || !fs::sync(out->get())) {
        return abandon(systemPackageError("cannot write " + output.string(), EIO));
    }
    // Both names lie in the same open folder, so an existing output is replaced in one step.
    if (auto renamed = fs::renameAt(folder->get(), temporary, folder->get(), name); !renamed) {
        return abandon(systemPackageError("cannot write " + output.string(), renamed.error()));
    }
    (void)fs::sync(folder->get());
    return {};
}

} // namespace quenlith::platform::packages
