#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "platform/locks/checked_mutex.hpp"
#include "platform/locks/thread_safety_annotations.hpp"
#include "platform/display/display_server.hpp"
#include "platform/layout/layout.hpp"
#include "policy_identity/policy_display_client.hpp"
#include "policy_identity/policy_judged_users.hpp"

namespace quenlith::policyd {

// The X displays of the machine and a way in to each (a fake in tests).
class PolicyDisplayOpener {
public:
    virtual ~PolicyDisplayOpener() = default;
    // The numbers of the usual displays there are (0 to 63, their sockets in /tmp/.X11-unix).
    virtual std::vector<unsigned> displays() const = 0;
    virtual std::expected<std::unique_ptr<platform::display::DisplayServer>, platform::display::DisplayError> open(
        unsigned display) const = 0;
};

// What one reading of the displays found: the clients to judge (those of the users judged, and those
// whose process cannot be told) and the displays that could not be asked.
struct PolicyDisplayReading {
    std::vector<PolicyDisplayClient> clients;
    std::set<unsigned> asked;
    std::set<unsigned> unasked;
    // The processes of the clients to judge that still run: display clients, whatever their
    // descriptor tables show.
    std::set<pid_t> processes() const;
    friend bool operator==(const PolicyDisplayReading&, const PolicyDisplayReading&) = default;
};

// The display server is the authority on who holds a window: it knows every client connection and
// the process that opened it, however the connection was passed on, relayed, or hidden from the
// process's descriptor table (a thread's own table, an io_uring ring). Each reading lists the
// clients of every display and reads their processes; a client of a user not judged (root's, a system
// account's) is left out. A client is remembered from the first reading that lists it, so that a pid
// reused by a later process (whoever's) is not taken for the client's.
class PolicyDisplayClients {
public:
    // `clock`: the clock of start identities (platform::proc::bootClockMicroseconds).
    explicit PolicyDisplayClients(std::shared_ptr<const PolicyDisplayOpener> opener,
                                  std::function<std::int64_t()> clock = nullptr);

    // The displays asked: the usual ones, and those of `inUse` (connections seen to them).
    PolicyDisplayReading read(const PolicyJudgedUsers& judged, const std::set<unsigned>& inUse = {});
    // Closes each client on its display, while the server still names it with the same process. The
    // number closed.
    std::size_t close(const std::vector<PolicyDisplayClient>& clients);

private:
    std::shared_ptr<const PolicyDisplayOpener> opener_;
    std::function<std::int64_t()> clock_;
    platform::locks::CheckedMutex mutex_;
    // When each client (display, resource base, pid or -1) was first listed, on the clock of start
    // identities.
    std::map<std::tuple<unsigned, std::uint32_t, pid_t>, std::int64_t> firstSeen_ GUARDED_BY(mutex_);
};

// The machine's X displays under `layout`'s /tmp/.X11-unix, reached as root can trust them (see
// platform::display::connectToRootXServer) and authenticated with the server's own credential.
std::shared_ptr<const PolicyDisplayOpener> systemDisplayOpener(const platform::layout::Layout& layout);

} // namespace quenlith::policyd
