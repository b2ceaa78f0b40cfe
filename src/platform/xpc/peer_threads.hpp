#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "platform/locks/checked_mutex.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/xpc/peer.hpp"

namespace quenlith::platform::xpc {

struct PeerTrustError; // peer_trust.hpp, which holds a PeerThreads

// No thread of the peer is traced (TracerPid 0 in the status of each). A tracer attaches to one thread
// at a time, and the thread it holds reaches the memory that all of them share, while
// /proc/<pid>/status shows the main thread's tracer alone; so the status of every thread is read, from
// the task folder opened through the peer's held /proc folder (never by path: that folder names the
// very process its pidfd holds, whoever has its pid now). A thread that ends between the listing and
// its read has left and counts as untraced; any other failure to read refuses the peer, as gone when
// the process itself has ended. `peer` must be identified.
std::expected<void, PeerTrustError> checkNoThreadTraced(const Peer& peer);

// The same check, run on every message of a connection: it holds the peer's task folder and the status
// of up to 8 of its threads open, so that a message costs one read per thread, and a listing and
// opening only when the threads are not the ones held (new since the last, or beyond those held).
// Safe to use from several threads at once.
class PeerThreads {
public:
    PeerThreads() = default;
    // Opens the task folder of `peer` (identified) and checks its threads once.
    static std::expected<PeerThreads, PeerTrustError> watch(const Peer& peer);

    // Checks the threads of `peer`, the one watched, as they are now.
    std::expected<void, PeerTrustError> check(const Peer& peer) const;

private:
    struct HeldStatus {
        pid_t thread = 0;
        fs::UniqueFd status;
    };
    struct State {
        locks::CheckedMutex mutex; // one listing through the task folder's offset at a time
        fs::UniqueFd task GUARDED_BY(mutex);
        std::vector<HeldStatus> held GUARDED_BY(mutex); // by thread id
    };
    // Reads the held threads alone, without listing the task folder, and tells whether they are all
    // the threads of the process: every one still reads (an id taken again by a new thread is not the
    // held one, whose status then no longer reads) and the process counts exactly as many. False
    // leaves the full check to list them; a traced thread or a failed read refuses the peer.
    std::expected<bool, PeerTrustError> checkHeldAlone() const REQUIRES(state_->mutex);

    std::unique_ptr<State> state_;
};

} // namespace quenlith::platform::xpc
