#include "policy_identity/policy_display_connections.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/fs/unique_fd.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "policy_identity/policy_process_table.hpp"

namespace quenlith::policyd {
namespace {

// How many processes the relay search reads when the kernel's limit cannot be read.
constexpr std::int64_t kMaximumPids = 4194304;

// NLMSG_OK, with the message's unsigned length compared as unsigned: the macro compares it with the
// signed remainder, which clang reports.
bool messageFits(const nlmsghdr* message, int remaining) {
    return remaining >= static_cast<int>(sizeof(nlmsghdr)) && message->nlmsg_len >= sizeof(nlmsghdr) &&
           message->nlmsg_len <= static_cast<unsigned>(remaining);
}

bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view afterPrefix(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix) ? text.substr(prefix.size()) : std::string_view();
}

// The inode of a descriptor link "socket:[<inode>]"; none for anything else.
std::optional<std::uint64_t> socketInode(std::string_view link) {
    std::string_view inode = afterPrefix(link, "socket:[");
    if (inode.empty() || inode.back() != ']') {
        return std::nullopt;
    }
    inode.remove_suffix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(inode.data(), inode.data() + inode.size(), value);
    if (error != std::errc() || end != inode.data() + inode.size()) {
        return std::nullopt;
    }
    return value;
}

// The socket inodes among the descriptors of process `pid`; none for a process that has ended.
std::vector<std::uint64_t> socketInodesOf(pid_t pid) {
    std::vector<std::uint64_t> inodes;
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    DIR* folder = ::opendir(path);
    if (folder == nullptr) {
        return inodes;
    }
    char link[64];
    while (const dirent* entry = ::readdir(folder)) {
        const ssize_t n = ::readlinkat(::dirfd(folder), entry->d_name, link, sizeof link);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) {
            continue;
        }
        if (const auto inode = socketInode(std::string_view(link, static_cast<std::size_t>(n)))) {
            inodes.push_back(*inode);
        }
    }
    ::closedir(folder);
    return inodes;
}

// One dump request to the socket-diagnostics interface.
template <typename Request>
struct DumpRequest {
    nlmsghdr header;
    Request request;
};

// A socket-diagnostics channel of the network namespace `network` (a descriptor of one; -1 for the
// daemon's own). A socket belongs to the namespace of the thread that makes it, so a thread of its own
// enters the namespace for that and ends; the daemon's other threads stay where they are.
std::expected<platform::fs::UniqueFd, int> openDiagnostics(int network) {
    if (network < 0) {
        platform::fs::UniqueFd channel(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
        if (!channel) {
            return std::unexpected(errno);
        }
        return channel;
    }
    int made = -1;
    int error = 0;
    try {
        std::thread([&] {
            if (::setns(network, CLONE_NEWNET) != 0) {
                error = errno;
                return;
            }
            made = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
            error = made < 0 ? errno : 0;
        }).join();
    } catch (const std::system_error& failure) {
        return std::unexpected(failure.code().value());
    }
    if (made < 0) {
        return std::unexpected(error);
    }
    return platform::fs::UniqueFd(made);
}

// The network namespaces the machine's processes use other than the daemon's, a descriptor of each.
// The socket tables are per namespace: a connection made from another one (by a program started under
// `unshare -n`) shows in that namespace's table only, on both of its ends.
std::expected<std::vector<platform::fs::UniqueFd>, int> otherNetworkNamespaces() {
    struct stat own {};
    if (::stat("/proc/self/ns/net", &own) != 0) {
        return std::unexpected(errno);
    }
    const auto limit = processLimit();
    const auto pids = listProcessIDs(static_cast<std::size_t>(limit.value_or(kMaximumPids)));
    if (!pids) {
        return std::unexpected(pids.error());
    }
    std::set<std::pair<dev_t, ino_t>> seen{{own.st_dev, own.st_ino}};
    std::vector<platform::fs::UniqueFd> namespaces;
    char path[48];
    for (const pid_t pid : *pids) {
        std::snprintf(path, sizeof path, "/proc/%d/ns/net", static_cast<int>(pid));
        platform::fs::UniqueFd network(::open(path, O_RDONLY | O_CLOEXEC));
        struct stat status {};
        if (!network || ::fstat(network.get(), &status) != 0) {
            continue; // the process ended
        }
        if (seen.emplace(status.st_dev, status.st_ino).second) {
            namespaces.push_back(std::move(network));
        }
    }
    return namespaces;
}

// Sends `request` on `channel`, for every socket it matches (`dump`) or for the one socket it names,
// and hands each answered socket's message to `visit`. The errno when the kernel refuses it (ENOENT for
// a socket it no longer knows).
template <typename Request, typename Visit>
std::expected<void, int> askSockets(const platform::fs::UniqueFd& channel, const Request& request, bool dump,
                                    Visit&& visit) {
    DumpRequest<Request> ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    ask.header.nlmsg_seq = 1;
    ask.request = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(channel.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask)) {
        return std::unexpected(errno);
    }
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t got = ::recv(channel.get(), buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errno);
        }
        if (got == 0) {
            return std::unexpected(EIO);
        }
        int length = static_cast<int>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); messageFits(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_type == NLMSG_DONE) {
                return {};
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                return std::unexpected(error->error < 0 ? -error->error : EIO);
            }
            if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                visit(*message);
            }
        }
        if (!dump) {
            return {}; // the one answer
        }
    }
}

// One Unix socket as a diagnostics message describes it.
struct UnixSocket {
    std::uint64_t inode = 0;
    std::uint64_t peer = 0;           // 0: not connected
    std::uint8_t shutdown = 0;        // the directions shut down (both once the peer has gone)
    std::optional<uid_t> owner;       // the user of the process that made it
    std::optional<std::string_view> name; // as the table gives it; into the message
};

std::optional<UnixSocket> unixSocketOf(const nlmsghdr& message) {
    if (message.nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
        return std::nullopt;
    }
    const auto* diag = static_cast<const unix_diag_msg*>(NLMSG_DATA(&message));
    UnixSocket socket;
    socket.inode = diag->udiag_ino;
    int attributesLength = static_cast<int>(message.nlmsg_len - NLMSG_LENGTH(sizeof *diag));
    for (auto* attribute = reinterpret_cast<const rtattr*>(diag + 1); RTA_OK(attribute, attributesLength);
         attribute = RTA_NEXT(attribute, attributesLength)) {
        const auto* data = static_cast<const char*>(RTA_DATA(attribute));
        const std::size_t size = RTA_PAYLOAD(attribute);
        if (attribute->rta_type == UNIX_DIAG_NAME) {
            socket.name.emplace(data, size);
        } else if (attribute->rta_type == UNIX_DIAG_PEER && size >= sizeof(std::uint32_t)) {
            std::uint32_t inode = 0;
            std::copy_n(data, sizeof inode, reinterpret_cast<char*>(&inode));
            socket.peer = inode;
        } else if (attribute->rta_type == UNIX_DIAG_SHUTDOWN && size >= 1) {
            socket.shutdown = static_cast<std::uint8_t>(data[0]);
        } else if (attribute->rta_type == UNIX_DIAG_UID && size >= sizeof(std::uint32_t)) {
            std::uint32_t uid = 0;
            std::copy_n(data, sizeof uid, reinterpret_cast<char*>(&uid));
            socket.owner = uid;
        }
    }
    return socket;
}

// A TCP connection's ends as the table gives them (addresses and ports in network order).
struct TcpEnds {
    std::uint8_t family = 0;
    std::array<std::uint32_t, 4> local{};
    std::uint16_t localPort = 0;
    std::array<std::uint32_t, 4> remote{};
    std::uint16_t remotePort = 0;
    friend auto operator<=>(const TcpEnds&, const TcpEnds&) = default;
};

// Whether an IPv6 address (in network order) is an IPv4 address mapped into IPv6.
bool isMappedIPv4(const std::array<std::uint32_t, 4>& address) {
    return address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff);
}

// Adds the established TCP connections of both address families whose both ends are in this network
// namespace's table (a loopback connection) to `peers`, each end with the other's inode.
std::expected<void, int> readTcpPeers(const platform::fs::UniqueFd& channel,
                                      std::unordered_map<std::uint64_t, std::uint64_t>& peers) {
    std::map<TcpEnds, std::uint64_t> ends;
    for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
        inet_diag_req_v2 request{};
        request.sdiag_family = family;
        request.sdiag_protocol = IPPROTO_TCP;
        request.idiag_states = 1u << TCP_ESTABLISHED;
        auto dumped = askSockets(channel, request, true, [&](const nlmsghdr& message) {
            if (message.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                return;
            }
            const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(&message));
            if (socket->idiag_inode == 0) {
                return;
            }
            TcpEnds key;
            key.family = socket->idiag_family;
            std::copy_n(socket->id.idiag_src, 4, key.local.begin());
            std::copy_n(socket->id.idiag_dst, 4, key.remote.begin());
            key.localPort = socket->id.idiag_sport;
            key.remotePort = socket->id.idiag_dport;
            // A connection accepted on a socket of both families shows IPv4 addresses mapped into IPv6
            // (::ffff:a.b.c.d), while its IPv4 peer shows them plain: both are keyed as IPv4.
            if (key.family == AF_INET6 && isMappedIPv4(key.local) && isMappedIPv4(key.remote)) {
                key.family = AF_INET;
                key.local = {key.local[3], 0, 0, 0};
                key.remote = {key.remote[3], 0, 0, 0};
            }
            ends.emplace(key, socket->idiag_inode);
        });
        if (!dumped) {
            return dumped;
        }
    }
    for (const auto& [key, inode] : ends) {
        const TcpEnds reverse{key.family, key.remote, key.remotePort, key.local, key.localPort};
        if (const auto other = ends.find(reverse); other != ends.end() && other->second != inode) {
            peers[inode] = other->second;
        }
    }
    return {};
}

} // namespace

// Who holds the display connections: read once, at the first question that needs it.
struct PolicyDisplayConnections::Holders {
    std::once_flag read;
    std::unordered_set<std::uint64_t> held;            // client ends some process holds
    std::set<std::pair<std::uint64_t, uid_t>> relayEnds; // the other ends of a relay's connections, by its user
};

// The diagnostics channels of the namespaces read, kept for a second look at a connection.
struct PolicyDisplayConnections::Channels {
    platform::locks::CheckedMutex mutex;
    std::vector<platform::fs::UniqueFd> channels;
};

std::optional<unsigned> PolicyDisplayConnections::x11DisplayNumber(const platform::layout::Layout& layout,
                                                                   std::string_view name) {
    if (!name.empty() && name.front() == '\0') {
        name.remove_prefix(1);
    }
    while (!name.empty() && name.back() == '\0') {
        name.remove_suffix(1);
    }
    const std::string x11 = layout.resolve("/tmp/.X11-unix").string() + "/X";
    const std::string_view digits = afterPrefix(name, x11);
    unsigned number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (!allDigits(digits) || error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return number;
}

bool PolicyDisplayConnections::isDisplaySocketName(const platform::layout::Layout& layout, std::string_view name) {
    const bool abstract = !name.empty() && name.front() == '\0';
    if (abstract) {
        name.remove_prefix(1);
    }
    while (!name.empty() && name.back() == '\0') {
        name.remove_suffix(1); // a path name carries its terminating NUL
    }
    // X11: "/tmp/.X11-unix/X<display>", on the file system or as an abstract name.
    const std::string x11 = layout.resolve("/tmp/.X11-unix").string() + "/X";
    if (allDigits(afterPrefix(name, x11))) {
        return true;
    }
    if (abstract) {
        return false;
    }
    // Wayland: "wayland-<name>" in a user's runtime folder "/run/user/<uid>".
    const std::string runtime = layout.resolve("/run/user").string() + "/";
    const std::string_view rest = afterPrefix(name, runtime);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || !allDigits(rest.substr(0, slash))) {
        return false;
    }
    const std::string_view socket = afterPrefix(rest.substr(slash + 1), "wayland-");
    return !socket.empty() && socket.find('/') == std::string_view::npos;
}

std::expected<PolicyDisplayConnections, int> PolicyDisplayConnections::read(const platform::layout::Layout& layout) {
    PolicyDisplayConnections connections;
    connections.holders_ = std::make_shared<Holders>();
    connections.channels_ = std::make_shared<Channels>();
    auto others = otherNetworkNamespaces();
    if (!others) {
        return std::unexpected(others.error());
    }
    std::vector<int> networks{-1};
    for (const auto& network : *others) {
        networks.push_back(network.get());
    }
    for (const int network : networks) {
        auto channel = openDiagnostics(network);
        if (!channel) {
            return std::unexpected(channel.error());
        }
        connections.channels_->channels.push_back(std::move(*channel));
        if (auto read = connections.readNamespace(connections.channels_->channels.size() - 1, layout); !read) {
            return std::unexpected(read.error());
        }
    }
    return connections;
}

std::expected<void, int> PolicyDisplayConnections::readNamespace(std::size_t index, const platform::layout::Layout& layout) {
    const auto& channel = channels_->channels[index];
    unix_diag_req request{};
    request.sdiag_family = AF_UNIX;
    request.udiag_states = ~0u;
    request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_UID;
    auto dumped = askSockets(channel, request, true, [&](const nlmsghdr& message) {
        const auto socket = unixSocketOf(message);
        if (!socket) {
            return;
        }
        if (socket->owner) {
            owners_.emplace(socket->inode, *socket->owner);
        }
        if (socket->peer == 0) {
            return;
        }
        // Both ways: a socket of a namespace that no process holds any more is missing from every
        // table, while its peer still names it.
        peers_[socket->inode] = socket->peer;
        peers_.emplace(socket->peer, socket->inode);
        // The server's end of a connection carries the name of the socket it was accepted on; one the
        // kernel has shut down lost its client, which is gone.
        if (socket->name && isDisplaySocketName(layout, *socket->name) && socket->shutdown == 0) {
            clients_[socket->peer] = Connection{socket->inode, index, x11DisplayNumber(layout, *socket->name)};
        }
    });
    if (!dumped) {
        return dumped;
    }
    return readTcpPeers(channel, peers_);
}

const PolicyDisplayConnections::Holders& PolicyDisplayConnections::holders() const {
    // Every process holding a display connection is a relay for the peers of its other connections.
    std::call_once(holders_->read, [&] {
        const auto pids = listProcessIDs(static_cast<std::size_t>(processLimit().value_or(kMaximumPids)));
        if (!pids) {
            return;
        }
        for (const pid_t holder : *pids) {
            const auto held = socketInodesOf(holder);
            bool relay = false;
            for (const std::uint64_t inode : held) {
                if (clients_.contains(inode)) {
                    holders_->held.insert(inode);
                    relay = true;
                }
            }
            if (!relay) {
                continue;
            }
            const auto uid = processEffectiveUID(holder);
            if (!uid) {
                continue;
            }
            for (const std::uint64_t inode : held) {
                // Its display connections lead to the display server, which is no client.
                if (const auto peer = peers_.find(inode); peer != peers_.end() && !clients_.contains(inode)) {
                    holders_->relayEnds.emplace(peer->second, *uid);
                }
            }
        }
    });
    return *holders_;
}

bool PolicyDisplayConnections::isDisplayClient(pid_t pid) const { return !displayEndsOf(pid).empty(); }

std::set<std::uint64_t> PolicyDisplayConnections::displayEndsOf(pid_t pid) const {
    std::set<std::uint64_t> ends;
    if (clients_.empty() || pid <= 0) {
        return ends;
    }
    const auto inodes = socketInodesOf(pid);
    for (const std::uint64_t inode : inodes) {
        if (clients_.contains(inode)) {
            ends.insert(inode);
        }
    }
    if (!ends.empty() || inodes.empty() || !holders_) {
        return ends;
    }
    const auto& relayEnds = holders().relayEnds;
    if (relayEnds.empty()) {
        return ends;
    }
    const auto uid = processEffectiveUID(pid);
    if (!uid) {
        return ends;
    }
    for (const std::uint64_t inode : inodes) {
        if (relayEnds.contains({inode, *uid})) {
            ends.insert(inode);
        }
    }
    return ends;
}

std::set<PolicyDisplayConnections::DisplayUse> PolicyDisplayConnections::displayUses() const {
    std::set<DisplayUse> uses;
    if (!holders_) {
        return uses;
    }
    const auto& held = holders().held;
    for (const auto& [client, connection] : clients_) {
        const auto owner = owners_.find(client);
        DisplayUse use{connection.x11Display, owner != owners_.end() ? owner->second : unknownUser, false};
        if (!held.contains(client)) {
            if (!stillConnected(client, connection)) {
                continue;
            }
            use.unheld = true;
        }
        uses.insert(use);
    }
    return uses;
}

bool PolicyDisplayConnections::stillConnected(std::uint64_t client, const Connection& connection) const {
    if (!channels_ || connection.channel >= channels_->channels.size()) {
        return true;
    }
    platform::locks::LockGuard lock(channels_->mutex);
    unix_diag_req request{};
    request.sdiag_family = AF_UNIX;
    request.udiag_states = ~0u;
    request.udiag_ino = static_cast<std::uint32_t>(connection.server);
    request.udiag_show = UDIAG_SHOW_PEER;
    request.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
    bool connected = false;
    const auto asked = askSockets(channels_->channels[connection.channel], request, false, [&](const nlmsghdr& message) {
        const auto socket = unixSocketOf(message);
        connected = socket && socket->inode == connection.server && socket->peer == client && socket->shutdown == 0;
    });
    // A server end the kernel no longer knows has closed; any other failure leaves it as it was read.
    return asked ? connected : asked.error() != ENOENT;
}

} // namespace quenlith::policyd
