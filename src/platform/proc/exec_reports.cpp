#include "platform/proc/exec_reports.hpp"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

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

// Where a report's kind and its data stand in a message: after the netlink header and the connector's
// header.
constexpr std::size_t kEventOffset = NLMSG_HDRLEN + sizeof(cn_msg);
constexpr std::size_t kWhatOffset = kEventOffset + offsetof(proc_event, what);
static_assert(kEventOffset == 36, "the connector's message layout");
// A fork names the parent (pid, tgid) and then the child (pid, tgid); the other three reports begin
// with the process's (pid, tgid).
constexpr std::size_t kChildOffset = kEventOffset + offsetof(proc_event, event_data.fork.child_pid);
constexpr std::size_t kChildGroupOffset = kEventOffset + offsetof(proc_event, event_data.fork.child_tgid);
constexpr std::size_t kProcessOffset = kEventOffset + offsetof(proc_event, event_data.exit.process_pid);
constexpr std::size_t kProcessGroupOffset = kEventOffset + offsetof(proc_event, event_data.exit.process_tgid);
static_assert(offsetof(proc_event, event_data.exit.process_pid) == offsetof(proc_event, event_data.id.process_pid) &&
                  offsetof(proc_event, event_data.exit.process_tgid) == offsetof(proc_event, event_data.id.process_tgid),
              "a user change and an exit name their process alike");

// The kernel's numbers for the reports passed (what a proc_event's `what` holds); part of its ABI.
constexpr std::uint32_t kForkReport = 0x00000001;
constexpr std::uint32_t kExecReport = 0x00000002;
constexpr std::uint32_t kUserReport = 0x00000004;
constexpr std::uint32_t kExitReport = 0x80000000;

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

// Passes forks, execs, user changes and exits of processes alone: the kernel drops every other message
// before it reaches the socket, and so the forks and exits of threads (whose pid is not their group's),
// and their own user changes, which leave the process's as it was.
int keepProcessReportsOnly(int socket) {
    // Loads are in network order; the kernel writes `what` in the machine's (two pids are compared
    // as they are loaded, in the same order).
    const auto load = [](std::size_t offset) -> sock_filter { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(offset)); };
    constexpr __u8 accept = 14;
    constexpr __u8 drop = 15;
    // A jump's targets count the instructions after it: `to(from, at)` is the step from `from` to `at`.
    const auto to = [](__u8 from, __u8 at) { return static_cast<__u8>(at - from - 1); };
    sock_filter code[] = {
        /* 0 */ load(kWhatOffset),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(kExecReport), to(1, accept), 0),
        /* 2 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(kForkReport), to(2, 6), 0),
        /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(kUserReport), to(3, 10), 0),
        /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(kExitReport), to(4, 10), 0),
        /* 5 */ BPF_STMT(BPF_RET | BPF_K, 0),
        // A fork: of a process, when the child is its group's first thread.
        /* 6 */ load(kChildOffset),
        /* 7 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
        /* 8 */ load(kChildGroupOffset),
        /* 9 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, to(9, accept), to(9, drop)),
        // A user change or an exit: of a process, when it is its group's first thread.
        /* 10 */ load(kProcessOffset),
        /* 11 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
        /* 12 */ load(kProcessGroupOffset),
        /* 13 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, to(13, accept), to(13, drop)),
        /* 14 */ BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
        /* 15 */ BPF_STMT(BPF_RET | BPF_K, 0),
    };
    static_assert(sizeof code / sizeof code[0] == drop + 1);
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return ::setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0 ? 0 : errno;
}

// Whether this process runs in the machine's first pid namespace, whose pids the connector reports:
// the kernel gives that namespace a fixed inode number (PROC_PID_INIT_INO).
bool inFirstPidNamespace() {
    constexpr ino_t kFirstPidNamespace = 0xEFFFFFFCU;
    struct stat own {};
    return ::stat("/proc/self/ns/pid", &own) == 0 && own.st_ino == kFirstPidNamespace;
}

// What `event` reports and of which process, when it is one of the four passed and of a process.
std::optional<ExecReports::Report> whatReportOf(const proc_event& event) {
    using Kind = ExecReports::Report::Kind;
    switch (static_cast<std::uint32_t>(event.what)) {
    case kForkReport:
        if (event.event_data.fork.child_pid == event.event_data.fork.child_tgid && event.event_data.fork.child_tgid > 0) {
            return ExecReports::Report{Kind::fork, static_cast<pid_t>(event.event_data.fork.child_tgid),
                                       static_cast<pid_t>(event.event_data.fork.parent_tgid)};
        }
        return std::nullopt;
    case kExecReport:
        if (event.event_data.exec.process_tgid > 0) {
            return ExecReports::Report{Kind::exec, static_cast<pid_t>(event.event_data.exec.process_tgid), 0};
        }
        return std::nullopt;
    case kUserReport:
        if (event.event_data.id.process_pid == event.event_data.id.process_tgid && event.event_data.id.process_tgid > 0) {
            return ExecReports::Report{Kind::user, static_cast<pid_t>(event.event_data.id.process_tgid), 0};
        }
        return std::nullopt;
    case kExitReport:
        if (event.event_data.exit.process_pid == event.event_data.exit.process_tgid &&
            event.event_data.exit.process_tgid > 0) {
            return ExecReports::Report{Kind::exit, static_cast<pid_t>(event.event_data.exit.process_tgid), 0};
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// The report `event` holds, when it is one of the four passed and of a process.
std::optional<ExecReports::Report> reportOf(const proc_event& event) {
    auto report = whatReportOf(event);
    if (report) {
        report->nanoseconds = event.timestamp_ns;
        if (report->kind == ExecReports::Report::Kind::exit) {
            report->status = event.event_data.exit.exit_code;
        }
    }
    return report;
}

} // namespace

std::expected<ExecReports, int> ExecReports::listen() {
    if (!inFirstPidNamespace()) {
        return std::unexpected(EXDEV);
    }
    fs::UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_CONNECTOR));
    if (!socket) {
        return std::unexpected(errno);
    }
    // The filter goes on first, so that no other report is ever queued.
    if (const int error = keepProcessReportsOnly(socket.get()); error != 0) {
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
    return readEach(limit, [&exec](const Report& report) {
        if (report.kind == Report::Kind::exec) {
            exec(report.pid);
        }
    });
}

ExecReports::Read ExecReports::readEach(std::size_t limit, const std::function<void(const Report&)>& report) {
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
                                                  sizeof(proc_event::event_data.fork))) {
                continue;
            }
            const auto* connector = static_cast<const cn_msg*>(NLMSG_DATA(message));
            if (connector->id.idx != CN_IDX_PROC || connector->id.val != CN_VAL_PROC) {
                continue;
            }
            proc_event event{};
            std::memcpy(&event, connector->data,
                        std::min<std::size_t>({sizeof event, connector->len,
                                               message->nlmsg_len - NLMSG_LENGTH(sizeof(cn_msg))}));
            if (const auto one = reportOf(event)) {
                report(*one);
            }
        }
    }
    result.more = true;
    return result;
}

} // namespace quenlith::platform::proc
