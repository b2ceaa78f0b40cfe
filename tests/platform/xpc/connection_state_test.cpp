#include <gtest/gtest.h>

#include "platform/xpc/connection_state.hpp"

namespace x = quenlith::platform::xpc;
using State = x::ConnectionState;
using Stage = State::Stage;
using Cause = State::Cause;

namespace {

State resumed() {
    State state;
    state.resume();
    return state;
}

} // namespace

// One thread reads at a time; a worker turned away while another reads, or while a synchronous caller
// waits to read its own reply, is woken once the reading is free for it again.
TEST(ConnectionState, OneThreadReadsAtATimeAndATurnedAwayWorkerIsWokenAfter) {
    State state;
    EXPECT_FALSE(state.takeReadingForWorker()) << "nothing is read before resume";
    EXPECT_FALSE(state.takeReadingForCaller());
    ASSERT_TRUE(state.resume());
    EXPECT_FALSE(state.resume());

    ASSERT_TRUE(state.takeReadingForCaller());
    EXPECT_EQ(state.stage(), Stage::callerReads);
    EXPECT_FALSE(state.takeReadingForCaller());
    EXPECT_FALSE(state.takeReadingForWorker());
    EXPECT_TRUE(state.releaseReading()) << "the worker turned away must be woken";
    EXPECT_FALSE(state.releaseSocket());
    EXPECT_EQ(state.stage(), Stage::idle);

    // A caller whose call is sent keeps the workers away even while nobody reads, until it is done.
    state.callerAwaitsReply();
    EXPECT_FALSE(state.takeReadingForWorker());
    ASSERT_TRUE(state.takeReadingForCaller());
    EXPECT_TRUE(state.callerDone(true));
    EXPECT_FALSE(state.releaseSocket());
    EXPECT_EQ(state.stage(), Stage::idle);

    // With nobody turned away, letting go wakes nobody.
    ASSERT_TRUE(state.takeReadingForWorker());
    EXPECT_EQ(state.stage(), Stage::workerReads);
    EXPECT_FALSE(state.releaseReading());
    state.callerAwaitsReply();
    EXPECT_FALSE(state.callerDone(false));
}

// The reading ends while a synchronous caller reads: nobody reads again, finishing waits until that
// caller lets go, and its letting go wakes a worker to finish (nobody else would).
TEST(ConnectionState, AReadingEndedUnderACallerIsFinishedOnceTheCallerLetsGo) {
    State state = resumed();
    state.callerAwaitsReply();
    ASSERT_TRUE(state.takeReadingForCaller());
    state.endReading(Cause::peerClosed);
    EXPECT_TRUE(state.readingHasEnded());
    EXPECT_FALSE(state.running());
    EXPECT_FALSE(state.beginFinishing()) << "the caller still reads";
    EXPECT_FALSE(state.takeReadingForWorker());
    EXPECT_FALSE(state.releaseSocket());
    EXPECT_TRUE(state.callerDone(true));
    EXPECT_EQ(state.stage(), Stage::readingEnded);
    EXPECT_FALSE(state.takeReadingForCaller());

    state.setRunningHandlers(true);
    EXPECT_FALSE(state.beginFinishing()) << "reply handlers still run";
    state.setRunningHandlers(false);
    ASSERT_TRUE(state.beginFinishing());
    EXPECT_FALSE(state.beginFinishing());
    EXPECT_EQ(state.finish(), State::Finish::closeNow);
    EXPECT_EQ(state.finish(), State::Finish::already);
    EXPECT_EQ(state.endCause(), Cause::peerClosed);
    EXPECT_FALSE(state.valid());
}

// The socket closes only once no thread uses its descriptor: at finishing when none does, otherwise
// when the last one lets go.
TEST(ConnectionState, TheSocketClosesWhenItsLastUserLetsGo) {
    State state = resumed();
    ASSERT_TRUE(state.takeReadingForCaller());
    // The caller's send waited for the peer: it gave the reading back and still holds the socket.
    EXPECT_FALSE(state.releaseReading());
    ASSERT_TRUE(state.takeReadingForWorker());
    state.endReading(Cause::local);
    EXPECT_FALSE(state.releaseReading());
    EXPECT_FALSE(state.releaseSocket());
    ASSERT_TRUE(state.beginFinishing());
    EXPECT_EQ(state.finish(), State::Finish::closeLater);
    EXPECT_EQ(state.stage(), Stage::invalidated);
    EXPECT_TRUE(state.releaseSocket()) << "the last user closes it";
    EXPECT_EQ(state.stage(), Stage::closed);
}

// The first invalidation asked for counts; a suspended connection is finished by the asking thread.
TEST(ConnectionState, TheFirstInvalidationCountsAndASuspendedOneFinishesAtOnce) {
    State suspended;
    EXPECT_EQ(suspended.requestInvalidation(Cause::local), State::Invalidation::finishNow);
    EXPECT_EQ(suspended.stage(), Stage::finishing);
    EXPECT_EQ(suspended.endCause(), Cause::local);
    EXPECT_FALSE(suspended.resume());
    EXPECT_EQ(suspended.requestInvalidation(Cause::sendFailed), State::Invalidation::ignored);
    EXPECT_FALSE(suspended.beginFinishing()) << "it finishes where it was asked";

    State running = resumed();
    EXPECT_TRUE(running.valid());
    EXPECT_EQ(running.requestInvalidation(Cause::sendFailed), State::Invalidation::stopReader);
    EXPECT_FALSE(running.valid());
    EXPECT_EQ(running.requested(), Cause::sendFailed);
    EXPECT_EQ(running.requestInvalidation(Cause::local), State::Invalidation::ignored);
    EXPECT_EQ(running.requested(), Cause::sendFailed);
    EXPECT_EQ(running.finish(), State::Finish::closeNow);
    EXPECT_EQ(running.requestInvalidation(Cause::local), State::Invalidation::ignored);
}

// A pump is queued once until it starts, and none before resume (which wakes one itself).
TEST(ConnectionState, APumpIsQueuedOnceUntilItStarts) {
    State state;
    EXPECT_FALSE(state.queuePump());
    state.resume();
    EXPECT_TRUE(state.queuePump());
    EXPECT_FALSE(state.queuePump());
    state.pumpStarted();
    EXPECT_TRUE(state.queuePump());

    // A call that leaves the socket unwatched hands the watch back once, to the first call it starts.
    state.beginServingCall(true);
    EXPECT_TRUE(state.servingCall());
    EXPECT_TRUE(state.takeDeferredWatch());
    EXPECT_FALSE(state.takeDeferredWatch());
    state.endServingCall();
    state.beginServingCall(true);
    state.endServingCall();
    EXPECT_FALSE(state.takeDeferredWatch());
}
