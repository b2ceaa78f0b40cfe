// The durable write and the strict read-back of the transaction's journal.
#include "policy_lifecycle/policy_transaction_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/crypto/random.hpp"
#include "platform/fs/at.hpp"
#include "policy_lifecycle/policy_temporary_name.hpp"
#include "policy_lifecycle/policy_file_checks.hpp"
#include "policy_lifecycle/policy_transaction_files.hpp"

namespace quenlith::lifecycle {

namespace fs = platform::fs;

PolicyTransactionJournal::PolicyTransactionJournal(PolicyServicePaths paths, uid_t expectedOwner, gid_t expectedGroup,
                                                   platform::log::Logger logger,
                                                   PolicyLifecyclePhaseObserver phaseObserver,
                                                   PolicyJournalFailureInjector failureInjector)
    : paths_(std::move(paths)),
      expectedOwner_(expectedOwner),
      expectedGroup_(expectedGroup),
      logger_(std::move(logger)),
      phaseObserver_(std::move(phaseObserver)),
      journalFailureInjector_(std::move(failureInjector)) {}

// Works on a temporary in the transaction directory and renames it over the journal, so the
// journal's name shows either the old bytes or the complete new ones. An error does not prove that
// the old journal is still there: when the directory sync or the phase observer fails, the rename
// has already happened.
PolicyLifecycleResult<void> PolicyTransactionJournal::write(const PolicyLifecycleJournal& journal) const {
    return lifecycleCatching([&] {
        const std::string bytes = require(journal.canonical());
        // Raises unsafeState when the step's call failed or a test made it fail.
        auto step = [&](PolicyJournalWriteStep s, auto&& call) {
            // The injector is asked first, so a non-zero answer skips the real call and leaves the
            // disk as it was before that step.
            if ((journalFailureInjector_ && journalFailureInjector_(s) != 0) || !call()) {
                raiseUnsafe("the journal cannot be written durably");
            }
        };
        // Starts as an error because the lambda fills it in; a failed step raises before anything
        // dereferences it. The same holds for the file below.
        fs::Result<fs::UniqueFd> directory = std::unexpected(EBADF);
        step(PolicyJournalWriteStep::openDirectory, [&] {
            directory = fs::openDirectory(paths_.transactionDirectory.string());
            return directory.has_value();
        });
        // The random part keeps a leftover temporary of a killed write from colliding with this
        // one, since O_EXCL refuses an existing name.
        const std::string name = ".transaction-" + platform::crypto::randomUUID() + ".tmp";
        fs::Result<fs::UniqueFd> file = std::unexpected(EBADF);
        step(PolicyJournalWriteStep::createTemporary, [&] {
            file = fs::openAt(directory->get(), name, O_WRONLY | O_CREAT | O_EXCL, 0600);
            return file.has_value();
        });
        // From here on, leaving early through a raise takes the temporary away again.
        detail::TemporaryName temporary(directory->get(), name);
        const int fd = file->get();
        step(PolicyJournalWriteStep::write, [&] { return PolicyTransactionFiles::writeAll(fd, bytes).has_value(); });
        // Owner and mode are set before the rename because load refuses a journal with any other
        // owner, group or permission bits. Setting the mode explicitly also makes it independent
        // of the process's umask.
        step(PolicyJournalWriteStep::changeOwner, [&] { return fs::changeOwner(fd, expectedOwner_, expectedGroup_).has_value(); });
        step(PolicyJournalWriteStep::changeMode, [&] { return fs::changeMode(fd, 0600).has_value(); });
        // The bytes must reach the disk before the rename; otherwise a crash could leave the
        // journal's name on an empty or partial file.
        step(PolicyJournalWriteStep::syncFile, [&] { return fs::sync(fd).has_value(); });
        step(PolicyJournalWriteStep::rename, [&] {
            return fs::renameAt(directory->get(), name, directory->get(), paths_.journalURL.filename().string()).has_value();
        });
        // After the rename the temporary name no longer exists, so the guard must let go of it
        // before a later step can raise.
        temporary.release();
        step(PolicyJournalWriteStep::syncDirectory, [&] { return fs::sync(directory->get()).has_value(); });
        logger_.info(fmt::format("action=journal operation={} phase={} result=durable", policy::toString(journal.operation),
                                 policy::toString(journal.phase)));
        if (phaseObserver_) {
            require(phaseObserver_(journal.phase));
        }
    });
}

// Checks the metadata of the open descriptor rather than of the path, so the file judged is the
// one read. The phase is not looked at here; callers such as completePreparation compare it
// themselves.
PolicyLifecycleResult<PolicyLifecycleJournal> PolicyTransactionJournal::load() const {
    // O_NONBLOCK keeps the open from hanging when a FIFO lies under the journal's name; the
    // regular-file check then refuses it.
    auto fd = fs::openAt(AT_FDCWD, paths_.journalURL.string(), O_RDONLY | O_NONBLOCK);
    if (!fd) {
        return std::unexpected(PolicyLifecycleError::invalidJournal("the journal cannot be opened"));
    }
    const auto st = fs::statFd(fd->get());
    // The size bounds come before the read because st_size decides how much is read: a size of 0
    // or one byte above maximumBytes is refused without reading.
    if (!st || !S_ISREG(st->st_mode) || st->st_uid != expectedOwner_ || st->st_gid != expectedGroup_ ||
        (st->st_mode & 0777) != 0600 || st->st_nlink != 1 || st->st_size < 1 ||
        static_cast<std::uint64_t>(st->st_size) > PolicyLifecycleJournal::maximumBytes) {
        return std::unexpected(PolicyLifecycleError::invalidJournal("the journal is not a private file of a journal's size"));
    }
    auto bytes = PolicyTransactionFiles::readExact(fd->get(), static_cast<std::size_t>(st->st_size));
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    // A second stat, compared with the first, catches a file altered between the checks and the
    // end of the read.
    const auto after = fs::statFd(fd->get());
    if (!after || !detail::unchangedWhileRead(*st, *after)) {
        return std::unexpected(PolicyLifecycleError::invalidJournal("the journal changed while it was read"));
    }
    return PolicyLifecycleJournal::decodeCanonical(*bytes);
}

// The phase in the caller's journal changes before the write, so it keeps the new value even when
// the write raises.
void PolicyTransactionJournal::writePhase(PolicyLifecycleJournal& journal, PolicyLifecyclePhase phase) const {
    journal.phase = phase;
    require(write(journal));
}

} // namespace quenlith::lifecycle
