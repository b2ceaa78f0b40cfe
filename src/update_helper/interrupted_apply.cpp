#include "update_helper/interrupted_apply.hpp"

#include <sys/stat.h>

#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/io.hpp"
#include "platform/fs/lock.hpp"
#include "platform/fs/replace_file.hpp"
#include "platform/packages/file_tree.hpp"

namespace quenlith::update_helper {

namespace fs = platform::fs;

namespace {

constexpr const char* bundleName = "Quenlith.app";

// The record of the staging folder open at `folder`: none when there is none; an error for a record
// that is not a private file of the user's this helper wrote.
std::expected<std::optional<SwapRecord>, int> readRecord(int folder, uid_t user) {
    const std::string name(swapRecordName);
    const auto status = fs::statAt(folder, name);
    if (!status) {
        if (status.error() == ENOENT) {
            return std::optional<SwapRecord>();
        }
        return std::unexpected(status.error());
    }
    if (!S_ISREG(status->st_mode) || status->st_uid != user || status->st_nlink != 1) {
        return std::unexpected(EPERM);
    }
    auto bytes = fs::readFileAt(folder, name, maximumSwapRecordBytes + 1);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    auto record = decodeSwapRecord(*bytes);
    if (!record) {
        return std::unexpected(EINVAL);
    }
    return std::optional<SwapRecord>(std::move(*record));
}

class Recovery {
public:
    Recovery(const ApplyServices& services, int parent, std::string name, std::filesystem::path target,
             RecoveryPass pass)
        : services_(services), parent_(parent), name_(std::move(name)), target_(std::move(target)),
          staged_(target_.parent_path() / name_ / bundleName), whole_(pass == RecoveryPass::whole) {}

    void run() {
        const auto& user = services_.context.user;
        const auto status = fs::statAt(parent_, name_);
        if (!status || !S_ISDIR(status->st_mode) || status->st_uid != user) {
            return;
        }
        auto folder = fs::openDirectoryAt(parent_, name_);
        const auto opened = folder ? fs::statFd(folder->get()) : fs::Result<struct stat>(std::unexpected(EBADF));
        if (!opened || !fs::sameFile(*status, *opened)) {
            return;
        }
        // A run that still works in it holds its lock; this one's lock lasts until the folder is settled.
        if (!fs::lock(folder->get(), fs::LockKind::exclusive, fs::LockWait::nonBlocking)) {
            return;
        }
        folder_ = folder->get();
        auto record = readRecord(folder_, user);
        if (!record) {
            return; // not ours to judge
        }
        if (!*record) {
            // Killed before it recorded anything, so before it changed anything.
            if (whole_) {
                remove();
            }
            return;
        }
        if ((*record)->preserved) {
            return;
        }
        if ((*record)->installed) {
            // The update was done; only its prior copy could not be removed then.
            if (whole_) {
                remove();
            }
            return;
        }
        settle(**record);
    }

private:
    void settle(SwapRecord& record) {
        const auto& context = services_.context;
        const auto installed = bundleVersion(target_);
        if (installed && installed->build == record.candidateBuild) {
            // Swapped, and killed before the verification in place ended.
            if (verifiesInPlace(target_, record.candidateBuild, record.candidateCDHash, context)) {
                if (whole_ && endLease(record, true)) {
                    remove();
                }
                return;
            }
            const auto swappedBack = exchangeEntries(staged_, target_);
            if (!swappedBack || !*swappedBack) {
                endLease(record, false);
                preserve(record);
                return;
            }
            finishWithPrior(record);
            return;
        }
        if (installed && installed->build == record.priorBuild) {
            if (record.exchanged) {
                finishWithPrior(record); // swapped back, possibly not verified yet
                return;
            }
            // Killed before the swap: the prior copy was never touched.
            if (whole_ && endLease(record, false)) {
                remove();
            }
        }
    }

    void finishWithPrior(SwapRecord& record) {
        if (!whole_) {
            // The prior copy is in place; a failing one is preserved now, as the whole pass would.
            if (!verifiesInPlace(target_, record.priorBuild, std::nullopt, services_.context)) {
                endLease(record, false);
                preserve(record);
            }
            return;
        }
        const bool ended = endLease(record, false);
        if (!verifiesInPlace(target_, record.priorBuild, std::nullopt, services_.context)) {
            preserve(record);
        } else if (ended) {
            remove();
        }
    }

    // Ends the recorded lease: completed when the candidate is installed and verified, else cancelled.
    // False when the daemon never answered: the record stays, so that a later run ends it.
    bool endLease(const SwapRecord& record, bool completed) {
        if (!record.transactionID) {
            return true;
        }
        auto client = PolicyUpdateLeaseClient::resume(record.priorBuild, *record.transactionID,
                                                      services_.daemonConnection, leaseTiming(services_.context.limits));
        if (!client) {
            return false;
        }
        if (completed && (*client)->complete()) {
            return true;
        }
        return (*client)->cancel();
    }

    void preserve(SwapRecord& record) {
        record.preserved = true;
        (void)fs::replaceFileAt(folder_, std::string(swapRecordName), encodeSwapRecord(record), 0600);
    }

    void remove() {
        (void)platform::packages::removeTree(parent_, name_);
        (void)fs::sync(parent_);
    }

    const ApplyServices& services_;
    int parent_;
    std::string name_;
    std::filesystem::path target_;
    std::filesystem::path staged_;
    bool whole_;
    int folder_ = -1;
};

} // namespace

void recoverInterruptedApplies(const ApplyServices& services, RecoveryPass pass) {
    const auto target = services.context.layout.resolve(installedApplication);
    auto parent = openFolderWithoutLinks(target.parent_path());
    if (!parent) {
        return;
    }
    auto listing = fs::listDirectory(parent->get(), maximumStagingNeighbours);
    if (!listing) {
        return;
    }
    for (const auto& entry : listing->entries) {
        if (isStagingFolderName(entry.name)) {
            Recovery(services, parent->get(), entry.name, target, pass).run();
        }
    }
}

} // namespace quenlith::update_helper
