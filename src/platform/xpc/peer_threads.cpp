#include "platform/xpc/peer_threads.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/io.hpp"
#include "platform/xpc/peer_process_checks.hpp"
#include "platform/xpc/peer_refusal.hpp"

namespace quenlith::platform::xpc {
namespace {

// TracerPid stands in the first lines of a thread's status, well within this.
constexpr std::size_t kThreadStatusHead = 1024;
// No process can have more threads than there are pids (the kernel's highest pid_max).
constexpr std::size_t kMaximumThreads = std::size_t{1} << 22;

// The thread has ended since the listing named it.
bool threadEnded(int error) { return error == ENOENT || error == ESRCH; }

} // namespace

std::expected<void, PeerTrustError> checkNoThreadTraced(const Peer& peer) {
    if (!peer.isIdentified()) {
        return refuse(PeerRefusal::notIdentified, "no process was named by the kernel");
    }
    const auto task = fs::openDirectoryAt(peer.processDirectory(), "task");
    if (!task) {
        return readFailure(task.error(), "threads");
    }
    const auto threads = fs::listDirectory(task->get(), kMaximumThreads);
    if (!threads) {
        return readFailure(threads.error(), "threads");
    }
    if (threads->truncated) {
        return refuse(PeerRefusal::unreadable, "its threads cannot all be listed");
    }
    bool someEnded = false;
    std::size_t seen = 0;
    for (const auto& thread : threads->entries) {
        auto status = fs::openAt(task->get(), thread.name + "/status", O_RDONLY);
        if (!status) {
            if (threadEnded(status.error())) {
                someEnded = true;
                continue;
            }
            return readFailure(status.error(), "thread " + thread.name + "'s status");
        }
        char head[kThreadStatusHead];
        const auto got = fs::readSomeAt(status->get(), head, sizeof head, 0);
        if (!got) {
            if (threadEnded(got.error())) {
                someEnded = true;
                continue;
            }
            return readFailure(got.error(), "thread " + thread.name + "'s status");
        }
        const auto tracer = tracerPid(std::string_view(head, *got));
        if (!tracer) {
            return refuse(PeerRefusal::unreadable, "the status of its thread " + thread.name + " names no tracer");
        }
        if (*tracer != 0) {
            return refuse(PeerRefusal::traced,
                          "its thread " + thread.name + " is traced by process " + std::to_string(*tracer));
        }
        ++seen;
    }
    // Threads that ended are fine only while the process itself lives on.
    if (seen == 0 || (someEnded && !peer.isAlive())) {
        return refuse(PeerRefusal::gone, "the process ended while its threads were read");
    }
    return {};
}

} // namespace quenlith::platform::xpc
