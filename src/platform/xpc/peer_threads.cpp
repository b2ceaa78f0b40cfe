#include "platform/xpc/peer_threads.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/proc/process_status.hpp"
#include "platform/xpc/peer_process_checks.hpp"
#include "platform/xpc/peer_refusal.hpp"

namespace quenlith::platform::xpc {
namespace {

// No process can have more threads than there are pids (the kernel's highest pid_max).
constexpr std::size_t kMaximumThreads = std::size_t{1} << 22;
// Status descriptors kept open per connection. The threads of a peer with more are opened on each
// message: a process that serves many connections (under the usual soft limit of 1024 descriptors)
// must not hold one for each thread of every peer.
constexpr std::size_t kHeldThreadStatuses = 8;

// The thread has ended since the listing named it.
bool threadEnded(int error) { return error == ENOENT || error == ESRCH; }

// What reading one thread's status found.
enum class ThreadState { untraced, ended };

struct ThreadRead {
    ThreadState state = ThreadState::ended;
    std::optional<long long> processThreads; // the count of the process's threads, when shown
};

std::expected<ThreadRead, PeerTrustError> readThread(int status, pid_t thread) {
    const auto read = proc::readProcessStatus(status);
    if (!read) {
        if (threadEnded(read.error())) {
            return ThreadRead{};
        }
        return readFailure(read.error(), "thread " + std::to_string(thread) + "'s status");
    }
    if (!read->tracerPid) {
        return refuse(PeerRefusal::unreadable,
                      "the status of its thread " + std::to_string(thread) + " names no tracer");
    }
    if (*read->tracerPid != 0) {
        return refuse(PeerRefusal::traced, "its thread " + std::to_string(thread) + " is traced by process " +
                                               std::to_string(*read->tracerPid));
    }
    std::optional<long long> threads;
    if (read->threads && *read->threads <= kMaximumThreads) {
        threads = static_cast<long long>(*read->threads);
    }
    return ThreadRead{ThreadState::untraced, threads};
}

} // namespace

std::expected<void, PeerTrustError> checkNoThreadTraced(const Peer& peer) {
    const auto watched = PeerThreads::watch(peer);
    if (!watched) {
        return std::unexpected(watched.error());
    }
    return {};
}

std::expected<PeerThreads, PeerTrustError> PeerThreads::watch(const Peer& peer) {
    if (!peer.isIdentified()) {
        return refuse(PeerRefusal::notIdentified, "no process was named by the kernel");
    }
    auto task = fs::openDirectoryAt(peer.processDirectory(), "task");
    if (!task) {
        return readFailure(task.error(), "threads");
    }
    PeerThreads threads;
    threads.state_ = std::make_unique<State>();
    {
        locks::LockGuard lock(threads.state_->mutex); // nobody else sees it yet; taken all the same
        threads.state_->task = std::move(*task);
    }
    if (auto checked = threads.check(peer); !checked) {
        return std::unexpected(checked.error());
    }
    return threads;
}

std::expected<bool, PeerTrustError> PeerThreads::checkHeldAlone() const {
    if (state_->held.empty()) {
        return false;
    }
    std::optional<long long> counted;
    for (const auto& thread : state_->held) {
        const auto read = readThread(thread.status.get(), thread.thread);
        if (!read) {
            return std::unexpected(read.error());
        }
        if (read->state == ThreadState::ended) {
            return false;
        }
        if (!counted) {
            // Taken before any other held thread is read again: each of those was there at the last
            // check and is still there when read, so it was there at this count too.
            counted = read->processThreads;
            if (!counted || *counted != static_cast<long long>(state_->held.size())) {
                return false;
            }
        }
    }
    return true;
}

std::expected<void, PeerTrustError> PeerThreads::check(const Peer& peer) const {
    if (!state_) {
        return refuse(PeerRefusal::notIdentified, "its threads are not watched");
    }
    locks::LockGuard lock(state_->mutex);
    const auto alone = checkHeldAlone();
    if (!alone) {
        return std::unexpected(alone.error());
    }
    if (*alone) {
        return {};
    }
    const auto listing = fs::listDirectory(state_->task.get(), kMaximumThreads);
    if (!listing) {
        return readFailure(listing.error(), "threads");
    }
    if (listing->truncated) {
        return refuse(PeerRefusal::unreadable, "its threads cannot all be listed");
    }
    // Kept: the held status of each listed thread that was read, up to the limit. A held status whose
    // thread has ended fails to read even when a new thread of this process has taken its id since; it
    // is then opened afresh by the id, which names the thread listed now.
    std::vector<HeldStatus> kept;
    kept.reserve(std::min(listing->entries.size(), kHeldThreadStatuses));
    auto& held = state_->held;
    bool someEnded = false;
    std::size_t seen = 0;
    for (const auto& entry : listing->entries) {
        pid_t thread = 0;
        const char* end = entry.name.data() + entry.name.size();
        if (const auto parsed = std::from_chars(entry.name.data(), end, thread);
            parsed.ec != std::errc() || parsed.ptr != end) {
            continue; // the task folder holds only thread ids
        }
        fs::UniqueFd status;
        const auto at = std::lower_bound(held.begin(), held.end(), thread,
                                         [](const HeldStatus& h, pid_t id) { return h.thread < id; });
        if (at != held.end() && at->thread == thread) {
            status = std::move(at->status);
            const auto read = readThread(status.get(), thread);
            if (!read) {
                return std::unexpected(read.error());
            }
            if (read->state == ThreadState::untraced) {
                ++seen;
                if (kept.size() < kHeldThreadStatuses) {
                    kept.push_back(HeldStatus{thread, std::move(status)});
                }
                continue;
            }
            status.reset();
        }
        auto opened = fs::openAt(state_->task.get(), entry.name + "/status", O_RDONLY);
        if (!opened) {
            if (threadEnded(opened.error())) {
                someEnded = true;
                continue;
            }
            return readFailure(opened.error(), "thread " + entry.name + "'s status");
        }
        const auto read = readThread(opened->get(), thread);
        if (!read) {
            return std::unexpected(read.error());
        }
        if (read->state == ThreadState::ended) {
            someEnded = true;
            continue;
        }
        ++seen;
        if (kept.size() < kHeldThreadStatuses) {
            kept.push_back(HeldStatus{thread, std::move(*opened)});
        }
    }
    std::sort(kept.begin(), kept.end(), [](const HeldStatus& a, const HeldStatus& b) { return a.thread < b.thread; });
    held = std::move(kept);
    // Threads that ended are fine only while the process itself lives on.
    if (seen == 0 || (someEnded && !peer.isAlive())) {
        return refuse(PeerRefusal::gone, "the process ended while its threads were read");
    }
    return {};
}

} // namespace quenlith::platform::xpc
