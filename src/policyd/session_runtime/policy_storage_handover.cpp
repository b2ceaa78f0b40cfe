#include "policyd/session_runtime/policy_storage_handover.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace quenlith::policyd {

PolicyStorageHandover::PolicyStorageHandover(std::shared_ptr<platform::dispatch::Queue> storeQueue,
                                             PolicyRuntimeStorageState& state)
    : storeQueue_(std::move(storeQueue)), state_(state) {}

std::expected<void, std::string> PolicyStorageHandover::handOver(
    PolicyStateLock& lock, double nowUptime, const std::function<std::expected<void, std::string>()>& operation) {
    if (lock.holdCount() != 1) {
        // Released by a caller that does not hold it, the lock would be left in disorder.
        std::fprintf(stderr, "policyd: storage handover entered with the state lock held %d times\n",
                     lock.holdCount());
        std::abort();
    }
    state_.storageInFlight = true;
    state_.storageStartedUptime = nowUptime;

    std::expected<void, std::string> result;
    lock.unlock();
    try {
        storeQueue_->sync([&] { result = operation(); });
    } catch (const std::exception& error) {
        result = std::unexpected(std::string(error.what()));
    } catch (...) {
        result = std::unexpected(std::string("storage operation failed"));
    }
    lock.lock();

    state_.storageInFlight = false;
    state_.storageStartedUptime.reset();
    operationEnded_.notify_all();
    return result;
}

bool PolicyStorageHandover::awaitFree(PolicyStateLock& lock, std::chrono::steady_clock::time_point deadline) {
    if (lock.holdCount() != 1) {
        return !state_.storageInFlight;
    }
    // The wait releases the lock once, which frees it: the operation's end can take it.
    return operationEnded_.wait_until(lock, deadline, [this] { return !state_.storageInFlight; });
}

} // namespace quenlith::policyd
