#include "platform/proc/exec_reports.hpp"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quenlith::platform::proc {
namespace {

// The netlink message walk, without the header's macros (they compare a signed length with the
// message's unsigned one): a message fits when its header and its whole length lie within what is left.
bool wholeMessage(const nlmsghdr* message, std::size_t remaining) {
    return remaining >= sizeof(nlmsghdr) && message->nlmsg_len >= sizeof(nlmsghdr) && message->nlmsg_len <= remaining;
}

nlmsghdr* nextMessage(nlmsghdr* message, std::size_t& remaining) {
    const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(message->nlmsg_len), remaining);
    remaining -= step;
    return reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(message) + step);
}

// Where a report's kind stands in a message: after the netlink header and the connector's header.
constexpr std::size_t kWhatOffset = NLMSG_HDRLEN + sizeof(cn_msg) + offsetof(proc_event, what);
static_assert(NLMSG_HDRLEN + sizeof(cn_msg) == 36, "the connector's message layout");

// The kernel's number for an exec report (what a proc_event's `what` holds); part of its ABI.
constexpr std::uint32_t kExecReport = 0x00000002;

// Asks the connector to start (PROC_CN_MCAST_LISTEN) or stop sending reports to this socket.
int tellConnector(int socket, proc_cn_mcast_op op) {
    alignas(nlmsghdr) char message[NLMSG_SPACE(sizeof(cn_msg) + sizeof op)] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(message);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof op);
    header->nlmsg_type = NLMSG_DONE;
    header->nlmsg_pid = static_cast<__u32>(::getpid());
    auto* connector = static_cast<cn_msg*>(NLMSG_DATA(header));
    connector->id.idx = CN_IDX_PROC;
    connector->id.val = CN_VAL_PROC;
    connector->len = sizeof op;
    std::memcpy(connector->data, &op, sizeof op);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(socket, message, header->nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(header->nlmsg_len) ? 0 : (sent < 0 ? errno : EIO);
}

// Passes exec reports alone: the kernel drops every other message before it reaches the socket.
int keepExecReportsOnly(int socket) {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(kWhatOffset)),
        // Loads are in network order; the kernel writes `what` in the machine's.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(kExecReport), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return ::setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0 ? 0 : errno;
}

} // namespace

std::expected<ExecReports, int> ExecReports::listen() {
    fs::UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_CONNECTOR));
    if (!socket) {
        return std::unexpected(errno);
    }
    // The filter goes on first, so that no other report is ever queued.
    if (const int error = keepExecReportsOnly(socket.get()); error != 0) {
        return std::unexpected(error);
    }
    const int bytes = receiveBufferBytes;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::unexpected(errno);
    }
    if (const int error = tellConnector(socket.get(), PROC_CN_MCAST_LISTEN); error != 0) {
        return std::unexpected(error);
    }
    return ExecReports(std::move(socket));
}

ExecReports::~ExecReports() {
    if (socket_) {
        (void)tellConnector(socket_.get(), PROC_CN_MCAST_IGNORE);
    }
}

ExecReports::Read ExecReports::read(std::size_t limit, const std::function<void(pid_t)>& exec) {
    Read result;
    alignas(nlmsghdr) char buffer[4096];
    while (result.reports < limit) {
        sockaddr_nl sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t got = ::recvfrom(socket_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender),
                                       &senderLength);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == ENOBUFS) {
                result.lost = true; // the kernel says so once; what follows is read as usual
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                result.error = errno;
            }
            return result;
        }
        ++result.reports;
        if (senderLength != sizeof sender || sender.nl_family != AF_NETLINK || sender.nl_pid != 0) {
            continue; // not the kernel's
        }
        std::size_t length = static_cast<std::size_t>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); wholeMessage(message, length);
             message = nextMessage(message, length)) {
            if (message->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + offsetof(proc_event, event_data) +
                                                  sizeof(proc_event::event_data.exec))) {
                continue;
            }
            const auto* connector = static_cast<const cn_msg*>(NLMSG_DATA(message));
            if (connector->id.idx != CN_IDX_PROC || connector->id.val != CN_VAL_PROC) {
                continue;
            }
            proc_event event{};
            std::memcpy(&event, connector->data, std::min<std::size_t>(sizeof event, connector->len));
            if (static_cast<std::uint32_t>(event.what) == kExecReport && event.event_data.exec.process_tgid > 0) {
                exec(static_cast<pid_t>(event.event_data.exec.process_tgid));
            }
        }
    }
    result.more = true;
    return result;
}

} // namespace quenlith::platform::proc
