#include "policy_identity/policy_display_connections.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/unique_fd.hpp"

namespace quenlith::policyd {
namespace {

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

// One dump request for every Unix socket with its name and its peer's inode.
struct DumpRequest {
    nlmsghdr header;
    unix_diag_req request;
};

} // namespace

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
    platform::fs::UniqueFd channel(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!channel) {
        return std::unexpected(errno);
    }
    DumpRequest dump{};
    dump.header.nlmsg_len = sizeof dump;
    dump.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    dump.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    dump.header.nlmsg_seq = 1;
    dump.request.sdiag_family = AF_UNIX;
    dump.request.udiag_states = ~0u;
    dump.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(channel.get(), &dump, sizeof dump, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof dump)) {
        return std::unexpected(errno);
    }

    PolicyDisplayConnections connections;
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
                return connections;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                return std::unexpected(error->error < 0 ? -error->error : EIO);
            }
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                message->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
                continue;
            }
            const auto* socket = static_cast<const unix_diag_msg*>(NLMSG_DATA(message));
            int attributesLength = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *socket));
            std::optional<std::string_view> name;
            std::optional<std::uint32_t> peer;
            for (auto* attribute = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(socket) + 1);
                 RTA_OK(attribute, attributesLength); attribute = RTA_NEXT(attribute, attributesLength)) {
                if (attribute->rta_type == UNIX_DIAG_NAME) {
                    name.emplace(static_cast<const char*>(RTA_DATA(attribute)), RTA_PAYLOAD(attribute));
                } else if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
                    std::uint32_t inode = 0;
                    std::copy_n(static_cast<const char*>(RTA_DATA(attribute)), sizeof inode,
                                reinterpret_cast<char*>(&inode));
                    peer = inode;
                }
            }
            // The server's end of a connection carries the name of the socket it was accepted on.
            if (name && peer && *peer != 0 && isDisplaySocketName(layout, *name)) {
                connections.clients_.insert(*peer);
            }
        }
    }
}

bool PolicyDisplayConnections::isDisplayClient(pid_t pid) const {
    if (clients_.empty() || pid <= 0) {
        return false;
    }
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    DIR* folder = ::opendir(path);
    if (folder == nullptr) {
        return false;
    }
    bool found = false;
    char link[64];
    while (!found) {
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr) {
            break;
        }
        const ssize_t n = ::readlinkat(::dirfd(folder), entry->d_name, link, sizeof link);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) {
            continue;
        }
        const auto inode = socketInode(std::string_view(link, static_cast<std::size_t>(n)));
        found = inode && clients_.contains(*inode);
    }
    ::closedir(folder);
    return found;
}

} // namespace quenlith::policyd
