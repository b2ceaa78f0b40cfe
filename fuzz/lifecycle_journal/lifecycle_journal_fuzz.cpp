// Feeds arbitrary bytes to the journal's strict read-back. Whatever it accepts must be valid, have a
// recovery decision, and be exactly its own canonical form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "policy_lifecycle/policy_lifecycle_journal.hpp"

using quenlith::lifecycle::PolicyLifecycleJournal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto journal = PolicyLifecycleJournal::decodeCanonical(bytes);
    if (!journal) {
        if (!journal.error().code) {
            std::abort(); // every refusal of a read-back is one of the transaction's codes
        }
        return 0;
    }
    if (!journal->validate() || !journal->recoveryAction()) {
        std::abort();
    }
    const auto again = journal->canonical();
    if (!again || *again != bytes) {
        std::abort();
    }
    const auto legacy = PolicyLifecycleJournal::decodeCanonical(*journal->legacy().canonical());
    if (legacy && (legacy->product || legacy->priorPolicySHA256)) {
        std::abort();
    }
    return 0;
}
