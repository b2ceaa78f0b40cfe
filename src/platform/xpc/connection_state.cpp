/*
 * Tracks a connection's life as one stage: suspended, then idle alternating with a read by a
 * worker or a caller, then the end of reading, finishing, and last invalidated or closed. Nothing
 * here locks, wakes or closes; the return values tell the connection, which holds its mutex_
 * around these calls, what to do next. A count of socket users runs beside the stage, so the
 * descriptor outlives the threads still using it.
 */
#include "platform/xpc/connection_state.hpp"

namespace quenlith::platform::xpc {

bool ConnectionState::resume() {
    if (stage_ != Stage::suspended) {
        return false;
    }
    stage_ = Stage::idle;
    return true;
}

// The first cause wins; later requests are ignored. On a resumed connection the stage stays as it
// is, because ending the reading is left to the reader.
ConnectionState::Invalidation ConnectionState::requestInvalidation(Cause cause) {
    if (finished() || requested_ != Cause::none) {
        return Invalidation::ignored;
    }
    requested_ = cause;
    if (stage_ == Stage::suspended) {
        // Nothing reads yet: the reading ends here.
        stage_ = Stage::finishing;
        endCause_ = cause;
        return Invalidation::finishNow;
    }
    return Invalidation::stopReader;
}

bool ConnectionState::takeReadingForWorker() {
    if (!running()) {
        return false;
    }
    if (reading() || callersAwaitingReply_ > 0) {
        // Another thread reads (a synchronous caller, whose reply this may be): once it lets go a
        // worker looks again.
        workerTurnedAway_ = true;
        return false;
    }
    stage_ = Stage::workerReads;
    ++socketUsers_;
    return true;
}

bool ConnectionState::takeReadingForCaller() {
    if (stage_ != Stage::idle) {
        return false;
    }
    stage_ = Stage::callerReads;
    ++socketUsers_;
    return true;
}

void ConnectionState::endReading(Cause cause) {
    if (readingHasEnded()) {
        return;
    }
    // A thread that is still reading must let go first, so letGoOfReading() makes the final step
    // to readingEnded.
    stage_ = reading() ? Stage::readEnding : Stage::readingEnded;
    endCause_ = cause;
}

bool ConnectionState::letGoOfReading() {
    if (reading()) {
        stage_ = Stage::idle;
        return false;
    }
    if (stage_ == Stage::readEnding) {
        stage_ = Stage::readingEnded;
        // While handlers run, finishing is not yet due; beginFinishing() refuses for the same
        // reason.
        return !runningHandlers_;
    }
    return false;
}

bool ConnectionState::releaseReading() {
    (void)letGoOfReading();
    if (workerTurnedAway_) {
        workerTurnedAway_ = false;
        return true;
    }
    return false;
}

bool ConnectionState::callerDone(bool holding) {
    --callersAwaitingReply_;
    // Otherwise the caller wakes nobody: the workers read again on the socket's next readiness.
    const bool finishingDue = holding && letGoOfReading();
    // With two callers waiting and a worker turned away, the first to leave brings the count to 1
    // and keeps the flag; the second reaches 0 and reports the wake-up.
    if (callersAwaitingReply_ == 0 && workerTurnedAway_) {
        workerTurnedAway_ = false;
        return true;
    }
    return finishingDue;
}

bool ConnectionState::releaseSocket() {
    --socketUsers_;
    // If finish() found one user, it chose closeLater; that user's release takes the count from 1
    // to 0 and returns true, once.
    if (socketUsers_ == 0 && stage_ == Stage::invalidated) {
        stage_ = Stage::closed;
        return true;
    }
    return false;
}

bool ConnectionState::beginFinishing() {
    if (stage_ != Stage::readingEnded || runningHandlers_) {
        return false;
    }
    // Leaving readingEnded here lets only one thread win the finishing.
    stage_ = Stage::finishing;
    return true;
}

ConnectionState::Finish ConnectionState::finish() {
    if (finished()) {
        return Finish::already;
    }
    if (socketUsers_ == 0) {
        stage_ = Stage::closed;
        return Finish::closeNow;
    }
    stage_ = Stage::invalidated;
    return Finish::closeLater;
}

bool ConnectionState::queuePump() {
    if (pumpQueued_ || stage_ == Stage::suspended) {
        return false;
    }
    pumpQueued_ = true;
    return true;
}

bool ConnectionState::takeDeferredWatch() {
    if (!watchDeferred_) {
        return false;
    }
    watchDeferred_ = false;
    return true;
}

} // namespace quenlith::platform::xpc
