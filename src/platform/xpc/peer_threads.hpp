#pragma once

#include <expected>

#include "platform/xpc/peer.hpp"
#include "platform/xpc/peer_trust.hpp"

namespace quenlith::platform::xpc {

// No thread of the peer is traced (TracerPid 0 in the status of each). A tracer attaches to one thread
// at a time, and the thread it holds reaches the memory that all of them share, while
// /proc/<pid>/status shows the main thread's tracer alone; so the status of every thread is read, from
// the task folder opened through the peer's held /proc folder (never by path: that folder names the
// very process its pidfd holds, whoever has its pid now). A thread that ends between the listing and
// its read has left and counts as untraced; any other failure to read refuses the peer, as gone when
// the process itself has ended. `peer` must be identified.
std::expected<void, PeerTrustError> checkNoThreadTraced(const Peer& peer);

} // namespace quenlith::platform::xpc
