#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch.hpp"
#include "platform/locks/thread_safety_annotations.hpp"
#include "policy_shared/domain/policy_reducer_values.hpp"
#include "policyd/session_runtime/policy_runtime_state.hpp"
#include "policyd/session_runtime/policy_state_lock.hpp"

namespace quenlith::policyd {

// The runtime's storage handover: runs one storage operation at a time on the store queue while the
// runtime's state lock is free, and holds the record write that failed until the tick retries it.
//
// It has no lock of its own. Every member is called with the runtime's state lock held; `handOver`
// is handed that lock, releases it exactly once for the store's work and takes it again before it
// returns, so that status queries never wait for a write. A caller that must wait for the store to be
// free waits on the end of the operation (`awaitFree`), with the lock released meanwhile.
class PolicyStorageHandover {
public:
    // Works on `state`, which the runtime composing it owns and which outlives it.
    PolicyStorageHandover(std::shared_ptr<platform::dispatch::Queue> storeQueue, PolicyRuntimeStorageState& state);
    PolicyStorageHandover(const PolicyStorageHandover&) = delete;
    PolicyStorageHandover& operator=(const PolicyStorageHandover&) = delete;

    // A storage operation runs on the store queue (the state lock is free meanwhile).
    bool inFlight() const { return state_.storageInFlight; }
    // When it started (uptime seconds); set exactly while `inFlight()`.
    const std::optional<double>& startedUptime() const { return state_.storageStartedUptime; }
    // The reduction whose write failed; the tick retries it before anything else.
    const std::optional<policy::PolicyReduction>& failedCommit() const { return state_.failedCommit; }
    void holdFailedCommit(const policy::PolicyReduction& reduction) { state_.failedCommit = reduction; }
    void clearFailedCommit() { state_.failedCommit.reset(); }

    // Runs `operation` on the store queue with `lock` released, marked in flight from `nowUptime`
    // until it ends; answers the operation's result, or its exception's text. The caller holds `lock`
    // (the process aborts otherwise) and has checked that no other operation is in flight.
    std::expected<void, std::string> handOver(PolicyStateLock& lock, double nowUptime,
                                              const std::function<std::expected<void, std::string>()>& operation)
        REQUIRES(lock);

    // Waits until no storage operation is in flight or `deadline` has passed, with `lock` released
    // while it waits; true when the store is free. The caller holds `lock`; a caller that does not
    // hold it is not waited for and answered at once.
    bool awaitFree(PolicyStateLock& lock, std::chrono::steady_clock::time_point deadline) REQUIRES(lock);

private:
    const std::shared_ptr<platform::dispatch::Queue> storeQueue_;
    PolicyRuntimeStorageState& state_;
    // Told when an operation ends, with the state lock held.
    std::condition_variable_any operationEnded_;
};

} // namespace quenlith::policyd
