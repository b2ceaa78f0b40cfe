#pragma once

namespace quenlith::platform::xpc {

// Where one connection is in its life and what its threads are doing for it. It is the one place
// that state lives: the connection keeps one, under its mutex, and changes it only through the
// transitions below, each of which tells the connection what to do next (wake a worker, finish, close
// the socket). It knows nothing of threads or locks itself, so each rule can be tried on its own.
//
// Reading is a stage, not a flag handed around: the connection is read by nobody (`idle`), by a worker
// (`workerReads`) or by a synchronous caller waiting for its own reply (`callerReads`), and only an
// idle connection can be taken for reading. Once the reading has ended nobody takes it again, and
// finishing waits until its last reader has let go.
class ConnectionState {
public:
    // In order: a resumed connection goes between `idle` and the two reading stages; from
    // `readEnding` on it only moves forward.
    enum class Stage {
        suspended,    // made, not resumed: configured, nothing read
        idle,         // resumed, nobody reads: the socket's next readiness goes to a worker
        workerReads,  // a worker reads what arrived
        callerReads,  // a synchronous caller reads until its own reply has come
        readEnding,   // the reading has ended (endCause()); its reader has not let go yet
        readingEnded, // nobody reads any more; finishing is due, on a worker
        finishing,    // the pending calls are failed and the handlers run
        invalidated,  // finished: queued calls are dropped, the watches are ended, nothing is read again
        closed,       // finished, and the socket closed once no thread used it
    };
    // Why the connection ends.
    enum class Cause { none, local, peerClosed, protocol, pin, sendFailed };
    // What the connection does after an invalidation was asked for.
    enum class Invalidation {
        ignored,   // it ends already, or was asked to before
        finishNow, // nothing reads yet: the asking thread finishes it
        stopReader // wake whoever reads (shut the socket down) and let a worker finish it
    };
    // What finishing does with the socket.
    enum class Finish {
        already,   // it finished before
        closeNow,  // no thread uses the socket: close it
        closeLater // a thread still uses it: the last one to let go closes it
    };

    Stage stage() const { return stage_; }
    bool suspended() const { return stage_ == Stage::suspended; }
    // Finished: nothing is read, sent, delivered or answered any more.
    bool finished() const { return stage_ >= Stage::invalidated; }
    // The reading has ended (or never will begin): pending calls get endCause()'s outcome.
    bool readingHasEnded() const { return stage_ >= Stage::readEnding; }
    // Resumed, and the reading has not ended.
    bool running() const { return stage_ > Stage::suspended && stage_ < Stage::readEnding; }
    // Neither finished nor asked to end.
    bool valid() const { return !finished() && requested_ == Cause::none; }
    // The invalidation asked for, and why; none when none was.
    Cause requested() const { return requested_; }
    // Why the reading ended, once it has.
    Cause endCause() const { return endCause_; }

    // suspended -> idle; false when the connection was resumed or ended before.
    bool resume();
    // An invalidation asked for `cause`: the first one counts.
    Invalidation requestInvalidation(Cause cause);

    // Takes the reading for a worker: only an idle connection that no synchronous caller waits to read
    // can be taken. A running connection that cannot be taken is marked wanted, and letting go of
    // the reading then wakes a worker.
    bool takeReadingForWorker();
    // Takes the reading for a synchronous caller: only an idle connection can be taken.
    bool takeReadingForCaller();
    // The reader saw the reading end (`cause`): nobody takes the reading again.
    void endReading(Cause cause);
    // The reader lets go of the reading; true when a worker was turned away meanwhile and must be
    // woken. A worker that saw the reading end finishes the connection itself.
    [[nodiscard]] bool releaseReading();

    // A synchronous caller whose call is sent now reads its reply itself: the workers leave the
    // reading to such callers until the last is done.
    void callerAwaitsReply() { ++callersAwaitingReply_; }
    // That caller has its outcome and lets go of the reading when it holds it (`holding`); true when a
    // worker must be woken: one was turned away meanwhile and no caller waits any more, or the reading
    // ended while this caller read and finishing is due.
    [[nodiscard]] bool callerDone(bool holding);

    // A thread that took the reading may touch the socket's descriptor until it lets go of the socket
    // (after it let go of the reading, for a caller whose send waited): the descriptor closes only once
    // no such thread is left. True when this was the last user of a finished connection's socket,
    // which the caller closes now.
    [[nodiscard]] bool releaseSocket();

    // Finishing is due when the reading has ended, nobody reads and no reply handler runs; true when
    // the calling worker finishes now.
    bool beginFinishing();
    // The end of the connection's life: nothing is read again.
    Finish finish();

    // A pump is queued on a worker; false when one is queued already or the connection is not resumed
    // (resume() wakes a worker for what was queued meanwhile).
    bool queuePump();
    void pumpStarted() { pumpQueued_ = false; }

    // A worker runs one incoming call; calls run one at a time. `watchDeferred`: the socket is left
    // unwatched while it runs, until a call this one starts on the connection needs its reply read.
    bool servingCall() const { return servingCall_; }
    void beginServingCall(bool watchDeferred) {
        servingCall_ = true;
        watchDeferred_ = watchDeferred;
    }
    void endServingCall() {
        servingCall_ = false;
        watchDeferred_ = false;
    }
    // True once when a call left the socket unwatched: the caller watches it again.
    [[nodiscard]] bool takeDeferredWatch();

    // A worker runs reply handlers; they run one at a time.
    bool runningHandlers() const { return runningHandlers_; }
    void setRunningHandlers(bool running) { runningHandlers_ = running; }

    friend bool operator==(const ConnectionState&, const ConnectionState&) = default;

private:
    // True when this ends the last reading and finishing is due now.
    bool letGoOfReading();
    bool reading() const { return stage_ == Stage::workerReads || stage_ == Stage::callerReads; }

    Stage stage_ = Stage::suspended;
    Cause requested_ = Cause::none;
    Cause endCause_ = Cause::none;
    bool workerTurnedAway_ = false; // a worker found the reading taken and left what it came for
    int callersAwaitingReply_ = 0;
    int socketUsers_ = 0;
    bool pumpQueued_ = false; // queued, and not started yet
    bool servingCall_ = false;
    bool watchDeferred_ = false;
    bool runningHandlers_ = false;
};

} // namespace quenlith::platform::xpc
