/*
 * Lends the runtime's state lock out for the length of one storage operation. `handOver` marks the
 * operation in flight, frees the lock, blocks on the store queue, then retakes the lock and wakes
 * the waiters in `awaitFree`. The in-flight flag and start time change only under the lock.
 */
#include "policyd/session_runtime/policy_storage_handover.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace quenlith::policyd {

PolicyStorageHandover::PolicyStorageHandover(PolicyStateLock& lock,
                                             std::shared_ptr<platform::dispatch::Queue> storeQueue,
                                             PolicyRuntimeStorageState& state)
    : lock_(lock), storeQueue_(std::move(storeQueue)), state_(state) {}

std::expected<void, std::string> PolicyStorageHandover::handOver(
    double nowUptime, const std::function<std::expected<void, std::string>()>& operation) {
    if (lock_.holdCount() != 1) {
        // Released by a caller that does not hold it, the lock would be left in disorder.
        std::fprintf(stderr, "policyd: storage handover entered with the state lock held %d times\n",
                     lock_.holdCount());
        std::abort();
    }
    // Set before the lock is freed, so a thread that takes it meanwhile already sees the store as
    // busy.
    state_.storageInFlight = true;
    state_.storageStartedUptime = nowUptime;

    std::expected<void, std::string> result;
    stateLock().unlock();
    // An exception that escaped here would skip the relock and leave the store marked in flight
    // for good.
    try {
        storeQueue_->sync([&] { result = operation(); });
    } catch (const std::exception& error) {
        result = std::unexpected(std::string(error.what()));
    } catch (...) {
        result = std::unexpected(std::string("storage operation failed"));
    }
    stateLock().lock();

    state_.storageInFlight = false;
    state_.storageStartedUptime.reset();
    operationEnded_.notify_all();
    return result;
}

bool PolicyStorageHandover::awaitFree(std::chrono::steady_clock::time_point deadline) {
    // With any other hold count the wait could not free the lock, so this answers at once.
    if (lock_.holdCount() != 1) {
        return !state_.storageInFlight;
    }
    // The wait releases the lock once, which frees it: the operation's end can take it.
    return operationEnded_.wait_until(lock_, deadline,
                                      [this]() REQUIRES(stateLock()) { return !state_.storageInFlight; });
}

} // namespace quenlith::policyd
