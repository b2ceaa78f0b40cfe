#pragma once

#include <sys/types.h>

#include <functional>

#include "platform/log/logger.hpp"
#include "policy_lifecycle/policy_lifecycle_journal.hpp"
#include "policy_lifecycle/policy_service_paths.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"

namespace quenlith::lifecycle {

// Called after every durable journal write with the phase written; its error is the write's result.
using PolicyLifecyclePhaseObserver = std::function<PolicyLifecycleResult<void>(PolicyLifecyclePhase)>;

// The file-system steps of a journal write, for tests that stop a write at each of them: a non-zero
// answer is an errno with which the step then fails as if its system call had.
enum class PolicyJournalWriteStep { openDirectory, createTemporary, write, changeOwner, changeMode, syncFile, rename, syncDirectory };
using PolicyJournalFailureInjector = std::function<int(PolicyJournalWriteStep)>;

// The transaction's journal file ("transaction.json" in the transaction directory): its durable
// write and its strict read-back.
class PolicyTransactionJournal {
public:
    PolicyTransactionJournal(PolicyServicePaths paths, uid_t expectedOwner, gid_t expectedGroup,
                             platform::log::Logger logger, PolicyLifecyclePhaseObserver phaseObserver,
                             PolicyJournalFailureInjector failureInjector);

    // Replaces "transaction.json" durably with the journal's canonical form, logs
    // "action=journal operation=<op> phase=<phase> result=durable", then calls the phase observer. A
    // failure before the rename leaves the old journal; no temporary is left behind.
    PolicyLifecycleResult<void> write(const PolicyLifecycleJournal& journal) const;
    // The journal read back strictly: a regular 0600 file of the owner and group with one link, 1 to
    // 65536 bytes, unchanged while read, valid and canonical; every failure is invalidJournal.
    PolicyLifecycleResult<PolicyLifecycleJournal> load() const;
    // Sets the journal's phase and writes it (raises).
    void writePhase(PolicyLifecycleJournal& journal, PolicyLifecyclePhase phase) const;

private:
    PolicyServicePaths paths_;
    uid_t expectedOwner_;
    gid_t expectedGroup_;
    platform::log::Logger logger_;
    PolicyLifecyclePhaseObserver phaseObserver_;
    PolicyJournalFailureInjector journalFailureInjector_;
};

} // namespace quenlith::lifecycle
