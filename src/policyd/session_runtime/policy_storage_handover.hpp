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
// It has no lock of its own: its state is the runtime's, guarded by the runtime's state lock, which it
// names `stateLock()` in its contracts. Every member is called with that lock held (REQUIRES); `handOver`
// releases it exactly once for the store's work and takes it again before it returns, so that status
// queries never wait for a write. A caller that must wait for the store to be free waits on the end of
// the operation (`awaitFree`), with the lock released meanwhile.
class PolicyStorageHandover {
public:
    // Works on `state`, which the runtime composing it owns, under `lock`; both outlive it.
    PolicyStorageHandover(PolicyStateLock& lock, std::shared_ptr<platform::dispatch::Queue> storeQueue,
                          PolicyRuntimeStorageState& state);
    PolicyStorageHandover(const PolicyStorageHandover&) = delete;
    PolicyStorageHandover& operator=(const PolicyStorageHandover&) = delete;

    // The runtime's state lock, by the name its contracts give it.
    PolicyStateLock& stateLock() const { return lock_; }

    // A storage operation runs on the store queue (the state lock is free meanwhile).
    bool inFlight() const REQUIRES(stateLock()) { return state_.storageInFlight; }
    // When it started (uptime seconds); set exactly while `inFlight()`.
    const std::optional<double>& startedUptime() const REQUIRES(stateLock()) { return state_.storageStartedUptime; }
    // The reduction whose write failed; the tick retries it before anything else.
    const std::optional<policy::PolicyReduction>& failedCommit() const REQUIRES(stateLock()) {
        return state_.failedCommit;
    }
    void holdFailedCommit(const policy::PolicyReduction& reduction) REQUIRES(stateLock()) {
        state_.failedCommit = reduction;
    }
    void clearFailedCommit() REQUIRES(stateLock()) { state_.failedCommit.reset(); }

    // Runs `operation` on the store queue with the state lock released, marked in flight from
    // `nowUptime` until it ends; answers the operation's result, or its exception's text. The caller
    // holds the lock exactly once (the process aborts otherwise) and has checked that no other operation
    // is in flight.
    std::expected<void, std::string> handOver(double nowUptime,
                                              const std::function<std::expected<void, std::string>()>& operation)
        REQUIRES(stateLock());

    // Waits until no storage operation is in flight or `deadline` has passed, with the state lock
    // released while it waits; true when the store is free.
    bool awaitFree(std::chrono::steady_clock::time_point deadline) REQUIRES(stateLock());

    // Ends the process unless the calling thread holds the state lock; from here on the analysis knows
    // the caller's name for the lock and this one's are one lock.
    void expectLocked() const ASSERT_CAPABILITY(stateLock()) { lock_.expectHeld(); }

private:
    PolicyStateLock& lock_;
    const std::shared_ptr<platform::dispatch::Queue> storeQueue_;
    PolicyRuntimeStorageState& state_ GUARDED_BY(stateLock());
    // Told when an operation ends, with the state lock held.
    std::condition_variable_any operationEnded_;
};

} // namespace quenlith::policyd
