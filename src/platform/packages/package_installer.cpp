#include "platform/packages/package_installer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "platform/codesign/trust_anchors.hpp"
#include "platform/crypto/random.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "platform/fs/lock.hpp"
#include "platform/layout/layout_environment.hpp"
#include "platform/packages/byte_source.hpp"
#include "platform/packages/file_tree.hpp"
#include "platform/packages/package_info.hpp"
#include "platform/packages/package_reader.hpp"
#include "platform/packages/signed_package.hpp"
#include "platform/proc/child_process.hpp"

namespace quenlith::platform::packages {
namespace {

constexpr const char* kLockName = "install.lock";
constexpr const char* kExpandedName = "expanded";
constexpr const char* kCopyName = "package";
constexpr const char* kTrustName = "trust";
constexpr const char* kTrustAnchorsResource = "trust-anchors.json";
constexpr std::string_view kWorkPrefix = "work.";
constexpr std::chrono::seconds kScriptStopGrace{10};

PackageError failure(const std::string& message) { return PackageError{PackageErrorCode::ioError, message}; }

PackageError interrupted(int signal) {
    return failure("interrupted by signal " + std::to_string(signal) + "; run the installer again");
}

// The signals that end an installer run from outside (SIGTERM, SIGINT, SIGHUP, SIGQUIT): while a run
// goes on they only arrive on a descriptor, so that the run stops its script and leaves nothing of its
// own behind. The calling thread's signal mask is put back when the object goes.
class EndingSignals {
public:
    EndingSignals() {
        sigemptyset(&set_);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
            sigaddset(&set_, signal);
        }
        blocked_ = ::pthread_sigmask(SIG_BLOCK, &set_, &previous_) == 0;
        fd_ = fs::UniqueFd(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
    }
    ~EndingSignals() {
        fd_.reset();
        if (blocked_) {
            ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        }
    }
    EndingSignals(const EndingSignals&) = delete;
    EndingSignals& operator=(const EndingSignals&) = delete;

    int fd() const { return fd_.get(); }
    // The signal that arrived, if one did.
    std::optional<int> received() const {
        signalfd_siginfo info{};
        if (fd_ && ::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            return static_cast<int>(info.ssi_signo);
        }
        return std::nullopt;
    }

private:
    sigset_t set_{};
    sigset_t previous_{};
    bool blocked_ = false;
    fs::UniqueFd fd_;
};

// A private folder an earlier run left when it was killed: "work." and six letters or digits, a folder
// of root's that only root may enter.
bool isLeftWorkFolder(int installerFd, const std::string& name) {
    if (!name.starts_with(kWorkPrefix) || name.size() != kWorkPrefix.size() + 6) {
        return false;
    }
    for (const char c : std::string_view(name).substr(kWorkPrefix.size())) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    const auto st = fs::statAt(installerFd, name);
    return st && S_ISDIR(st->st_mode) && st->st_uid == 0 && (st->st_mode & 07777) == 0700;
}

// A receipt's temporary that a write killed before its rename left: "." + "<identifier>.plist" + "." +
// a UUID, a file of root's with one link.
bool isLeftReceiptTemporary(int receiptsFd, const std::string& name) {
    constexpr std::size_t uuidLength = 36;
    const auto plist = name.find(".plist.");
    if (!name.starts_with(".") || plist == std::string::npos || name.size() != plist + 7 + uuidLength) {
        return false;
    }
    const auto st = fs::statAt(receiptsFd, name);
    return st && S_ISREG(st->st_mode) && st->st_uid == 0 && st->st_nlink == 1;
}

// What earlier runs that were killed left of their own (under the lock, so no run works there now):
// their private folders and temporary receipts, and nothing else.
void sweepLeftovers(int installerFd, const layout::Layout& layout) {
    if (auto listing = fs::listDirectory(installerFd, 4096)) {
        for (const auto& entry : listing->entries) {
            if (isLeftWorkFolder(installerFd, entry.name)) {
                (void)removeTree(installerFd, entry.name);
            }
        }
    }
    auto receipts = fs::openDirectory(ReceiptStore(layout).folder().string());
    if (!receipts) {
        return;
    }
    if (auto listing = fs::listDirectory(receipts->get(), 4096)) {
        for (const auto& entry : listing->entries) {
            if (isLeftReceiptTemporary(receipts->get(), entry.name)) {
                (void)fs::unlinkAt(receipts->get(), entry.name);
            }
        }
    }
    (void)fs::sync(installerFd);
}

// A private folder of the installer, removed with everything in it when the object goes.
class WorkFolder {
public:
    static std::expected<WorkFolder, PackageError> make(int installerFd, const std::filesystem::path& installerPath) {
        std::string pattern = (installerPath / "work.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return std::unexpected(systemPackageError("cannot make a private folder", errno));
        }
        WorkFolder folder;
        folder.parent_ = installerFd;
        folder.path_ = pattern;
        folder.name_ = std::filesystem::path(pattern).filename().string();
        auto fd = fs::openDirectoryAt(installerFd, folder.name_);
        if (!fd) {
            return std::unexpected(systemPackageError("cannot open the private folder", fd.error()));
        }
        folder.fd_ = std::move(*fd);
        return folder;
    }
    WorkFolder() = default;
    WorkFolder(WorkFolder&&) = default;
    WorkFolder& operator=(WorkFolder&&) = default;
    ~WorkFolder() {
        if (fd_) {
            (void)removeFolderContents(fd_.get());
            fd_.reset();
            (void)fs::removeDirectoryAt(parent_, name_);
        }
    }
    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }

private:
    int parent_ = -1;
    std::string name_;
    std::filesystem::path path_;
    fs::UniqueFd fd_;
};

// Copies the package (by its open descriptor) into the private folder.
std::expected<fs::UniqueFd, PackageError> copyPackage(const std::filesystem::path& package, int workFd) {
    auto source = fs::openAt(AT_FDCWD, package.string(), O_RDONLY | O_NONBLOCK);
    if (!source) {
        return std::unexpected(systemPackageError("cannot open the package " + package.string(), source.error()));
    }
    auto st = fs::statFd(source->get());
    if (!st || !S_ISREG(st->st_mode)) {
        return std::unexpected(PackageError{PackageErrorCode::unsafeEntry, "the package is not a regular file"});
    }
    auto copy = fs::openAt(workFd, kCopyName, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!copy) {
        return std::unexpected(systemPackageError("cannot copy the package", copy.error()));
    }
    std::string block(1 << 20, '\0');
    for (;;) {
        auto n = fs::readSome(source->get(), block.data(), block.size());
        if (!n) {
            return std::unexpected(systemPackageError("cannot read the package", n.error()));
        }
        if (*n == 0) {
            break;
        }
        if (auto w = fs::writeAll(copy->get(), std::string_view(block.data(), *n)); !w) {
            return std::unexpected(systemPackageError("cannot copy the package", w.error()));
        }
    }
    return std::move(*copy);
}

// The installer's exclusive lock: "install.lock" in its folder, made for the run and removed again
// with the folder when the run leaves nothing else there, so that a failed installation on a machine
// without the product leaves nothing behind. A run that locked a file another run has since removed
// takes the lock anew.
class InstallerLock {
public:
    static std::expected<InstallerLock, PackageError> take(const std::filesystem::path& folder,
                                                           const LockWaitNotice& stillWaiting) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::error_code ignored;
            std::filesystem::create_directories(folder.parent_path(), ignored);
            if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
                return std::unexpected(systemPackageError("cannot make " + folder.string(), errno));
            }
            auto directory = fs::openDirectory(folder.string());
            if (!directory) {
                if (directory.error() == ENOENT) {
                    continue; // removed by a run that just ended
                }
                return std::unexpected(systemPackageError("cannot open " + folder.string(), directory.error()));
            }
            const auto lockPath = folder / kLockName;
            auto file = fs::openAt(directory->get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
            if (!file) {
                if (file.error() == ENOENT) {
                    continue;
                }
                return std::unexpected(lockRefusal(lockPath, file.error()));
            }
            if (auto locked = lockAnnouncingTheWait(file->get(), lockPath, stillWaiting); !locked) {
                return std::unexpected(lockRefusal(lockPath, locked.error()));
            }
            const auto held = fs::statFd(file->get());
            const auto named = fs::statAt(directory->get(), kLockName);
            const auto here = fs::statFd(directory->get());
            const auto there = fs::statAt(AT_FDCWD, folder.string());
            if (held && named && here && there && held->st_dev == named->st_dev && held->st_ino == named->st_ino &&
                here->st_dev == there->st_dev && here->st_ino == there->st_ino) {
                InstallerLock lock;
                lock.folder_ = folder;
                lock.directory_ = std::move(*directory);
                lock.file_ = std::move(*file);
                return lock;
            }
        }
        return std::unexpected(failure("cannot take the installer's lock " + (folder / kLockName).string() +
                                       ": it kept being replaced while it was taken; run the installer again"));
    }
    InstallerLock() = default;
    InstallerLock(InstallerLock&&) = default;
    InstallerLock& operator=(InstallerLock&&) = default;
    ~InstallerLock() {
        if (!file_) {
            return;
        }
        // Still holding the lock: the next run waiting for it finds its file gone and takes a new one.
        (void)fs::unlinkAt(directory_.get(), kLockName);
        file_.reset();
        directory_.reset();
        ::rmdir(folder_.c_str()); // only when nothing else (receipts) is in it
    }

private:
    // Why the lock at `path` cannot be taken, naming it; an entry no installer makes there (a link, a
    // folder, a device) is named as what it is, with what mends it.
    static PackageError lockRefusal(const std::filesystem::path& path, int error) {
        auto refused = systemPackageError("cannot take the installer's lock " + path.string(), error);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            refused.message += std::string(": it is ") +
                               (S_ISLNK(st.st_mode)  ? "a symbolic link"
                                : S_ISDIR(st.st_mode) ? "a folder"
                                                      : "not a regular file") +
                               ", which no installer makes there. Move it away, then run the installer again";
        }
        return refused;
    }

    // Waits for the lock on `fd`; a wait longer than the quiet wait is told once through
    // `stillWaiting`, while the wait goes on.
    static fs::Result<void> lockAnnouncingTheWait(int fd, const std::filesystem::path& path,
                                                  const LockWaitNotice& stillWaiting) {
        auto locked = fs::lock(fd, fs::LockKind::exclusive, fs::LockWait::nonBlocking);
        if (locked || locked.error() != EWOULDBLOCK) {
            return locked;
        }
        if (!stillWaiting) {
            return fs::lock(fd, fs::LockKind::exclusive);
        }
        std::binary_semaphore taken(0);
        std::jthread notice([&] {
            if (!taken.try_acquire_for(kLockQuietWait)) {
                stillWaiting(path);
            }
        });
        locked = fs::lock(fd, fs::LockKind::exclusive);
        taken.release();
        return locked;
    }

    std::filesystem::path folder_;
    fs::UniqueFd directory_;
    fs::UniqueFd file_;
};

// No trust file at all: nothing of the product is installed on this machine.
bool machineHasNoTrust(const layout::Layout& layout) {
    struct stat st {};
    return ::lstat(layout.trustAnchors().c_str(), &st) != 0 && errno == ENOENT;
}

// The trust anchors a package carries beside its scripts ("Scripts/trust-anchors.json"). A machine
// that trusts no signer yet has nothing else to check a first installation against; the
// administrator who runs the installer chose the package, and the installer says so.
std::expected<std::vector<codesign::TrustAnchor>, PackageError> packagesOwnAnchors(const ByteSource& package,
                                                                                 const std::filesystem::path& work) {
    // A package that cannot be read through is damaged (cut short in a download, changed on its way),
    // whatever it would have carried; a disk without room for it is a full disk, whatever the package.
    const auto damaged = [](const PackageError& error) {
        if (error.code == PackageErrorCode::noSpace) {
            return std::unexpected(error);
        }
        return std::unexpected(PackageError{error.code, "the package is damaged (" + error.message +
                                                            "); get it again and run the installer again"});
    };
    auto parts = locatePackageParts(package);
    if (!parts) {
        return damaged(parts.error());
    }
    if (!parts->signatureDocument) {
        // Whatever it carries, a package without its whole signature is installed nowhere.
        return std::unexpected(checkPackageSignature(package, {}).error());
    }
    const auto folder = work / kTrustName;
    std::error_code ignored;
    const auto expanded = expandPackage(LeadingBytes(package, parts->archiveSize), folder);
    std::expected<std::string, int> bytes = std::unexpected(ENOENT);
    if (expanded) {
        if (auto file = fs::openAt(AT_FDCWD, (folder / kScriptsMember / kTrustAnchorsResource).string(), O_RDONLY)) {
            bytes = fs::readAll(file->get(), 1 << 20);
        }
    }
    std::filesystem::remove_all(folder, ignored);
    if (!expanded) {
        return damaged(expanded.error());
    }
    if (!bytes) {
        PackageError refused{PackageErrorCode::untrustedSigner,
                             "no trust anchor is available: this machine trusts no signer yet and the package carries "
                             "no trust anchors"};
        if (const auto info = parsePackageInfo(*expanded)) {
            refused.claimedIdentifier = info->identifier;
        }
        return std::unexpected(std::move(refused));
    }
    auto anchors = codesign::parseTrustFile(*bytes);
    if (!anchors) {
        return std::unexpected(
            PackageError{PackageErrorCode::untrustedSigner, "no trust anchor is available: " + anchors.error()});
    }
    std::printf("installer: This machine trusts no package signer yet: the package is checked against the "
                "trust anchors it carries, as its first installation.\n");
    std::fflush(stdout);
    return std::move(*anchors);
}

std::expected<void, PackageError> runScript(const layout::Layout& layout, const std::filesystem::path& scripts,
                                            int scriptsFd, const std::string& name, const std::filesystem::path& package,
                                            const EndingSignals& signals) {
    auto st = fs::statAt(scriptsFd, name);
    if (!st) {
        if (st.error() == ENOENT) {
            return {};
        }
        return std::unexpected(systemPackageError("cannot inspect " + name, st.error()));
    }
    if (!S_ISREG(st->st_mode)) {
        return std::unexpected(PackageError{PackageErrorCode::unsafeEntry, name + " is not a file"});
    }
    proc::ChildOptions options;
    auto environment = proc::toolEnvironmentWithLocale();
    for (auto& entry : layout::layoutEnvironment(layout)) {
        environment.push_back(std::move(entry));
    }
    options.environment = std::move(environment);
    options.output = proc::ChildOutput::inherit;
    options.workingDirectory = scripts;
    // A script works in this run's private folder: it ends when the installer does, however that ends.
    options.endsWithParent = true;
    auto child = proc::spawnChild(scripts / name, {package.string(), "/", "/"}, options);
    if (!child) {
        return std::unexpected(systemPackageError("cannot run " + name, child.error()));
    }
    std::optional<proc::ChildExit> exit;
    while (!exit) {
        pollfd watched[] = {{child->pidfd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
        if (::poll(watched, signals.fd() >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
            return std::unexpected(systemPackageError("cannot wait for " + name, errno));
        }
        if (const auto signal = signals.received()) {
            // Ended from outside: the script is stopped before the run takes its folder away.
            child->signal(SIGTERM);
            if (!child->wait(kScriptStopGrace)) {
                child->signal(SIGKILL);
                child->wait();
            }
            return std::unexpected(interrupted(*signal));
        }
        exit = child->poll();
    }
    if (!exit->exited || exit->status != 0) {
        return std::unexpected(failure(name + " failed with status " + std::to_string(exit->terminationStatus())));
    }
    return {};
}

} // namespace

std::expected<PackageReceipt, PackageError> installPackage(const layout::Layout& layout,
                                                           const std::filesystem::path& package,
                                                           const LockWaitNotice& stillWaiting) {
    const auto installerPath = layout.resolve(kInstallerFolder);
    std::error_code ignored;
    auto lock = InstallerLock::take(installerPath, stillWaiting);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    // From here on (a run waiting for the lock has nothing to leave behind) the folder goes before a
    // signal may end the process.
    const EndingSignals signals;
    const auto stopped = [&]() -> std::optional<PackageError> {
        if (const auto signal = signals.received()) {
            return interrupted(*signal);
        }
        return std::nullopt;
    };
    auto installer = fs::openDirectory(installerPath.string());
    if (!installer) {
        return std::unexpected(systemPackageError("cannot open " + installerPath.string(), installer.error()));
    }
    sweepLeftovers(installer->get(), layout);
    auto work = WorkFolder::make(installer->get(), installerPath);
    if (!work) {
        return std::unexpected(work.error());
    }
    const std::filesystem::path absolutePackage = std::filesystem::absolute(package, ignored);
    auto copy = copyPackage(absolutePackage, work->fd());
    if (!copy) {
        return std::unexpected(copy.error());
    }
    if (auto signal = stopped()) {
        return std::unexpected(*signal);
    }
    auto copyStatus = fs::statFd(copy->get());
    if (!copyStatus) {
        return std::unexpected(systemPackageError("cannot inspect the package copy", copyStatus.error()));
    }
    const FileBytes copyBytes(copy->get(), static_cast<std::uint64_t>(copyStatus->st_size));
    std::expected<std::vector<codesign::TrustAnchor>, PackageError> anchors;
    if (machineHasNoTrust(layout)) {
        anchors = packagesOwnAnchors(copyBytes, work->path());
    } else if (auto loaded = codesign::loadTrustAnchors(layout)) {
        anchors = std::move(*loaded);
    } else {
        anchors = std::unexpected(
            PackageError{PackageErrorCode::untrustedSigner, "no trust anchor is available: " + loaded.error()});
    }
    if (!anchors) {
        return std::unexpected(anchors.error());
    }
    if (auto signal = stopped()) {
        return std::unexpected(*signal);
    }
    auto checked = checkPackageSignature(copyBytes, *anchors);
    if (!checked) {
        return std::unexpected(checked.error());
    }
    const auto expanded = work->path() / kExpandedName;
    auto packageInfoBytes = expandPackage(LeadingBytes(copyBytes, checked->archiveSize), expanded);
    if (!packageInfoBytes) {
        return std::unexpected(packageInfoBytes.error());
    }
    auto info = parsePackageInfo(*packageInfoBytes);
    if (!info) {
        return std::unexpected(info.error());
    }
    if (info->identifier != checked->signature.statement.identifier) {
        return std::unexpected(PackageError{PackageErrorCode::invalidPackageInfo,
                                            "the PackageInfo names another package than the signature"});
    }
    if (info->installLocation != "/") {
        return std::unexpected(PackageError{PackageErrorCode::invalidPackageInfo, "the package does not install at /"});
    }
    const auto scripts = expanded / kScriptsMember;
    auto scriptsFd = fs::openDirectory(scripts.string());
    if (!scriptsFd) {
        return std::unexpected(systemPackageError("cannot open the scripts", scriptsFd.error()));
    }
    // Only root may enter the expanded scripts while they run.
    if (!fs::changeMode(scriptsFd->get(), 0700)) {
        return std::unexpected(failure("cannot protect the scripts"));
    }
    for (const char* name : {"preinstall", "postinstall"}) {
        if (auto signal = stopped()) {
            return std::unexpected(*signal);
        }
        if (auto ran = runScript(layout, scripts, scriptsFd->get(), name, absolutePackage, signals); !ran) {
            return std::unexpected(ran.error());
        }
    }
    PackageReceipt receipt{info->identifier, info->version, "/",
                           std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()};
    if (auto recorded = ReceiptStore(layout).record(receipt); !recorded) {
        return std::unexpected(recorded.error());
    }
    return receipt;
}

} // namespace quenlith::platform::packages
