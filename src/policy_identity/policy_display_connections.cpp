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
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fs/unique_fd.hpp"
#include "policy_identity/policy_process_table.hpp"

namespace quenlith::policyd {
namespace {

// How many processes the relay search reads when the kernel's limit cannot be read.
constexpr std::int64_t kMaximumPids = 4194304;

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

// Sends `request` and hands each answered socket's message to `visit`. The errno when the dump fails.
template <typename Request, typename Visit>
std::expected<void, int> dumpSockets(const Request& request, Visit&& visit) {
    platform::fs::UniqueFd channel(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!channel) {
        return std::unexpected(errno);
    }
    DumpRequest<Request> dump{};
    dump.header.nlmsg_len = sizeof dump;
    dump.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    dump.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    dump.header.nlmsg_seq = 1;
    dump.request = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(channel.get(), &dump, sizeof dump, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof dump)) {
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
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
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
    }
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
std::expected<void, int> readTcpPeers(std::unordered_map<std::uint64_t, std::uint64_t>& peers) {
    std::map<TcpEnds, std::uint64_t> ends;
    for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
        inet_diag_req_v2 request{};
        request.sdiag_family = family;
        request.sdiag_protocol = IPPROTO_TCP;
        request.idiag_states = 1u << TCP_ESTABLISHED;
        auto dumped = dumpSockets(request, [&](const nlmsghdr& message) {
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

// The relays' other ends, by the relay's user: found once, at the first question that needs them.
struct PolicyDisplayConnections::Relays {
    std::once_flag found;
    std::set<std::pair<std::uint64_t, uid_t>> ends;
};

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
    connections.relays_ = std::make_shared<Relays>();
    unix_diag_req request{};
    request.sdiag_family = AF_UNIX;
    request.udiag_states = ~0u;
    request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
    auto dumped = dumpSockets(request, [&](const nlmsghdr& message) {
        if (message.nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
            return;
        }
        const auto* socket = static_cast<const unix_diag_msg*>(NLMSG_DATA(&message));
        int attributesLength = static_cast<int>(message.nlmsg_len - NLMSG_LENGTH(sizeof *socket));
        std::optional<std::string_view> name;
        std::optional<std::uint32_t> peer;
        for (auto* attribute = reinterpret_cast<const rtattr*>(socket + 1); RTA_OK(attribute, attributesLength);
             attribute = RTA_NEXT(attribute, attributesLength)) {
            if (attribute->rta_type == UNIX_DIAG_NAME) {
                name.emplace(static_cast<const char*>(RTA_DATA(attribute)), RTA_PAYLOAD(attribute));
            } else if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
                std::uint32_t inode = 0;
                std::copy_n(static_cast<const char*>(RTA_DATA(attribute)), sizeof inode, reinterpret_cast<char*>(&inode));
                peer = inode;
            }
        }
        if (!peer || *peer == 0) {
            return;
        }
        connections.peers_[socket->udiag_ino] = *peer;
        // The server's end of a connection carries the name of the socket it was accepted on.
        if (name && isDisplaySocketName(layout, *name)) {
            connections.clients_.insert(*peer);
        }
    });
    if (!dumped) {
        return std::unexpected(dumped.error());
    }
    if (auto tcp = readTcpPeers(connections.peers_); !tcp) {
        return std::unexpected(tcp.error());
    }
    return connections;
}

bool PolicyDisplayConnections::isDisplayClient(pid_t pid) const {
    if (clients_.empty() || pid <= 0) {
        return false;
    }
    const auto inodes = socketInodesOf(pid);
    if (std::any_of(inodes.begin(), inodes.end(), [&](std::uint64_t inode) { return clients_.contains(inode); })) {
        return true;
    }
    if (inodes.empty() || !relays_) {
        return false;
    }
    // Every process holding a display connection is a relay for the peers of its other connections.
    std::call_once(relays_->found, [&] {
        const auto pids = listProcessIDs(static_cast<std::size_t>(processLimit().value_or(kMaximumPids)));
        if (!pids) {
            return;
        }
        for (const pid_t relay : *pids) {
            const auto held = socketInodesOf(relay);
            if (std::none_of(held.begin(), held.end(), [&](std::uint64_t inode) { return clients_.contains(inode); })) {
                continue;
            }
            const auto uid = processEffectiveUID(relay);
            if (!uid) {
                continue;
            }
            for (const std::uint64_t inode : held) {
                // Its display connections lead to the display server, which is no client.
                if (const auto peer = peers_.find(inode); peer != peers_.end() && !clients_.contains(inode)) {
                    relays_->ends.emplace(peer->second, *uid);
                }
            }
        }
    });
    if (relays_->ends.empty()) {
        return false;
    }
    const auto uid = processEffectiveUID(pid);
    return uid && std::any_of(inodes.begin(), inodes.end(), [&](std::uint64_t inode) {
               return relays_->ends.contains({inode, *uid});
           });
}

} // namespace quenlith::policyd
