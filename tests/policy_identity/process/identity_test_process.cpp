// The process the identity tests observe, signal and verify.
//   (no arguments): as "sleep", the way a service manager starts it.
//   sleep [--ignore-term] [--exec-on-usr1 PROGRAM] [--child PROGRAM] [--connect SOCKET] [--in-flight]
//         [--map FILE] [--map-on-usr2 FILE] [--map-over-on-usr2 FILE] [--map-in-place-on-usr2 FILE OVER]
//         [--ready FILE]
//     Waits for signals. --ignore-term ignores SIGTERM; --exec-on-usr1 replaces the process image with
//     PROGRAM ("sleep") on SIGUSR1; --child starts PROGRAM ("sleep") as a child first; --connect holds
//     a connection to the Unix socket at SOCKET (an abstract name when it starts with "@"; a loopback
//     TCP port when it reads "tcp:PORT"; a loopback UDP port, greeted with one datagram, for
//     "udp:PORT"), as a program with a window holds one to its display server; --in-flight then sends
//     that connection over a socket pair of its own and closes it, so that no process holds it until
//     SIGUSR2 takes it back; --map maps FILE with execute permission, as code that loads another program
//     does, and --map-on-usr2 does so on SIGUSR2 only; --map-over-on-usr2 reserves a region of FILE's
//     size at start and on SIGUSR2 has a helper that shares its address space (clone with CLONE_VM) map
//     FILE over it and read every page, so that the process's own size, page faults and image stay as
//     they were; --map-in-place-on-usr2 FILE OVER keeps a region that may already run, of FILE's size,
//     from the start (OVER: "executable", an anonymous executable region left untouched;
//     "executable-read", the same with every page read; or the path of a data file of FILE's size,
//     mapped executable) and on SIGUSR2 maps FILE over it itself, touching nothing, so that its size,
//     page faults, resident pages and executable size stay as they were; --ready writes the file
//     (holding the pid) once set up.
//   hop MILLISECONDS [--new-session]
//     Every MILLISECONDS forks, and the parent exits while the child goes on (in a session of its own
//     with --new-session), as a program that stays a step ahead of a signal meant for one process.
//   hop-on-term [--ready FILE]
//     Waits for signals; on each SIGTERM forks, and the parent exits while the child goes on waiting,
//     as a program that hands itself on when asked to end. --ready writes the file (holding the pid)
//     once set up.
//   exec-memfd FILE [ARGUMENTS...]
//     Runs a copy of FILE from an anonymous memory file (its image is "/memfd:..."), with ARGUMENTS.
//   exec-connected SOCKET PROGRAM [ARGUMENTS...]
//     Connects to the Unix socket at SOCKET and replaces itself with PROGRAM, which keeps the connection.
//   relay --listen SOCKET|tcp|tcp-both|udp|stdio|netns-pair --to SOCKET [--ready FILE] [--client PROGRAM]
//     Forwards one connection, as a relay of a display connection does: listens at the Unix socket
//     SOCKET (or a loopback TCP port of its choosing with "tcp"; with "tcp-both", on an IPv6 socket
//     that takes IPv4 connections too; a loopback UDP port with "udp"), and once a client connects,
//     connects to the Unix socket --to and passes bytes both ways until either side closes. With
//     "stdio" its client is at the other ends of its standard input and output (pipes); with
//     "netns-pair" it makes a socket pair in a network namespace of its own that no process stays in,
//     and starts PROGRAM ("sleep") holding the pair's other end as its client. --ready writes the file
//     once it listens (holding the port for "tcp" and "udp", else the pid).
//   touch FILE MICROSECONDS
//     Sets the modification time of FILE to now every MICROSECONDS for as long as its parent lives, as
//     a loop that keeps changing a program's identity does.
//   peer --socket PATH [--then PROGRAM]
//     Connects to the service at PATH, has one echo answered and prints "verified" (or "refused");
//     with --then, replaces itself with PROGRAM ("peer-after") keeping the connection.
//   peer-after --fd N
//     Sends one echo on descriptor N; prints "closed" when the service closes instead of answering,
//     "answered" otherwise.
#include <signal.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/xpc_raw_peer.hpp"

namespace xpc_raw_peer = quenlith::testing::xpc_raw_peer;

namespace {

volatile sig_atomic_t execRequested = 0;
volatile sig_atomic_t landRequested = 0;

void onUser1(int) { execRequested = 1; }
void onUser2(int) { landRequested = 1; }

// A connected stream socket to the Unix socket named `name` (abstract when it starts with "@") or to
// the loopback TCP port of "tcp:PORT"; -1 when it cannot connect.
int connectTo(const std::string& name) {
    if (name.starts_with("udp:")) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(name.c_str() + 4)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::send(fd, "hello", 5, 0) != 5) {
            return -1;
        }
        return fd;
    }
    if (name.starts_with("tcp:")) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(name.c_str() + 4)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return -1;
        }
        return fd;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.empty() || name.size() >= sizeof address.sun_path) {
        return -1;
    }
    name.copy(address.sun_path, name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name.front() == '@') {
        address.sun_path[0] = '\0';
    } else {
        ++length; // the terminating NUL
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        return -1;
    }
    return fd;
}


void writeReady(const std::string& ready, const std::string& text) {
    const std::string temporary = ready + ".tmp";
    std::ofstream(temporary) << text << "\n";
    std::rename(temporary.c_str(), ready.c_str());
}

// Sends descriptors `first` and `second` over the Unix socket `channel`.
bool sendDescriptors(int channel, int first, int second) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(2 * sizeof(int));
    const int fds[2] = {first, second};
    std::memcpy(CMSG_DATA(header), fds, sizeof fds);
    return ::sendmsg(channel, &message, 0) == 1;
}

// Receives up to two descriptors sent over `channel`; -1 for those not received.
std::pair<int, int> receiveDescriptors(int channel) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(channel, &message, 0) != 1) {
        return {-1, -1};
    }
    int fds[2] = {-1, -1};
    if (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr && header->cmsg_type == SCM_RIGHTS) {
        std::memcpy(fds, CMSG_DATA(header), header->cmsg_len - CMSG_LEN(0));
    }
    return {fds[0], fds[1]};
}

// A connected socket pair made in a network namespace of its own, which no process is in once this
// returns (its maker has ended).
std::pair<int, int> pairFromAnEmptyNamespace() {
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, channel) != 0) {
        return {-1, -1};
    }
    const pid_t maker = ::fork();
    if (maker == 0) {
        int pair[2];
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 ||
            !sendDescriptors(channel[1], pair[0], pair[1])) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    const auto pair = receiveDescriptors(channel[0]);
    int status = 0;
    ::waitpid(maker, &status, 0);
    ::close(channel[0]);
    ::close(channel[1]);
    return pair;
}

// A socket of `type` bound to a loopback IPv4 port of the kernel's choosing, written to `port`; -1 when
// it cannot be made.
int boundToLoopback(int type, std::string& port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    port = std::to_string(ntohs(address.sin_port));
    return fd;
}

int relayMode(int argc, char** argv) {
    std::string listen, to, ready, clientProgram;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        (key == "--listen" ? listen : key == "--to" ? to : key == "--client" ? clientProgram : ready) = argv[i + 1];
    }
    int listener = -1;
    int clientIn = -1;
    int clientOut = -1;
    bool datagrams = false;
    std::string readyText = std::to_string(::getpid());
    if (listen == "stdio") {
        clientIn = 0;
        clientOut = 1;
    } else if (listen == "netns-pair") {
        const auto [mine, theirs] = pairFromAnEmptyNamespace();
        if (mine < 0 || theirs < 0) {
            return 65;
        }
        const pid_t client = ::fork();
        if (client == 0) {
            ::close(mine);
            ::execl(clientProgram.c_str(), clientProgram.c_str(), "sleep", nullptr);
            ::_exit(127);
        }
        ::close(theirs);
        clientIn = clientOut = mine;
    } else if (listen == "udp") {
        listener = boundToLoopback(SOCK_DGRAM, readyText);
        if (listener < 0) {
            return 65;
        }
        datagrams = true;
    } else if (listen == "tcp-both") {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr.s6_addr[10] = 0xff;
        address.sin6_addr.s6_addr[11] = 0xff;
        address.sin6_addr.s6_addr[12] = 127;
        address.sin6_addr.s6_addr[15] = 1;
        socklen_t length = sizeof address;
        const int v6only = 0;
        listener = ::socket(AF_INET6, SOCK_STREAM, 0);
        if (listener < 0 || ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0 ||
            ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return 65;
        }
        readyText = std::to_string(ntohs(address.sin6_port));
    } else if (listen == "tcp") {
        listener = boundToLoopback(SOCK_STREAM, readyText);
        if (listener < 0) {
            return 65;
        }
    } else {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (listen.empty() || listen.size() >= sizeof address.sun_path) {
            return 64;
        }
        listen.copy(address.sun_path, listen.size());
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Open to everyone, as a relay another user reaches would be.
        if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(listen.c_str(), 0666) != 0) {
            return 65;
        }
    }
    if (listener >= 0 && !datagrams && ::listen(listener, 1) != 0) {
        return 65;
    }
    if (!ready.empty()) {
        writeReady(ready, readyText);
    }
    if (datagrams) {
        // The first datagram names the client: the socket is bound to it from then on.
        sockaddr_in from{};
        socklen_t length = sizeof from;
        char greeting[64];
        if (::recvfrom(listener, greeting, sizeof greeting, 0, reinterpret_cast<sockaddr*>(&from), &length) < 0 ||
            ::connect(listener, reinterpret_cast<const sockaddr*>(&from), length) != 0) {
            return 65;
        }
        clientIn = clientOut = listener;
    } else if (listener >= 0) {
        clientIn = clientOut = ::accept(listener, nullptr, nullptr);
    }
    const int display = clientIn >= 0 ? connectTo(to) : -1;
    if (display < 0) {
        return 65;
    }
    pollfd ends[2] = {{clientIn, POLLIN, 0}, {display, POLLIN, 0}};
    const int outputs[2] = {display, clientOut};
    char buffer[4096];
    for (;;) {
        if (::poll(ends, 2, -1) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (ends[i].revents == 0) {
                continue;
            }
            const ssize_t got = ::read(ends[i].fd, buffer, sizeof buffer);
            if (got <= 0 || ::write(outputs[i], buffer, static_cast<std::size_t>(got)) != got) {
                return 0; // either side closed
            }
        }
    }
}

// Maps the whole file at `path` readable and executable, for the process's life.
bool mapExecutable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t size = fd >= 0 ? ::lseek(fd, 0, SEEK_END) : -1;
    if (size <= 0) {
        return false;
    }
    return ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) != MAP_FAILED;
}

// The region that --map-over-on-usr2 keeps for the program, and its helper's stack (reserved at start,
// so that nothing of the process's own changes when the helper runs).
struct Reservation {
    void* at = nullptr;
    std::size_t size = 0;
    std::string path;
};
Reservation reservation;
alignas(64) char helperStack[64 * 1024];

int mapOverReservation(void*) {
    const int fd = ::open(reservation.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::mmap(reservation.at, reservation.size, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_FIXED, fd, 0) !=
                      reservation.at) {
        return 66;
    }
    // Its pages faulted in by the helper, as running them would.
    const auto* bytes = static_cast<const volatile char*>(reservation.at);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const off_t length = ::lseek(fd, 0, SEEK_END);
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(length); offset += page) {
        (void)bytes[offset];
    }
    return 0;
}

bool reserveFor(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t size = fd >= 0 ? ::lseek(fd, 0, SEEK_END) : -1;
    if (fd >= 0) {
        ::close(fd);
    }
    if (size <= 0) {
        return false;
    }
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    reservation.size = (static_cast<std::size_t>(size) + page - 1) / page * page;
    reservation.path = path;
    reservation.at = ::mmap(nullptr, reservation.size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return reservation.at != MAP_FAILED;
}

// A region of `path`'s size that may already run (see --map-in-place-on-usr2), kept in `reservation`.
bool reserveExecutableFor(const std::string& path, const std::string& over) {
    if (!reserveFor(path)) {
        return false;
    }
    ::munmap(reservation.at, reservation.size);
    if (over == "executable" || over == "executable-read") {
        reservation.at = ::mmap(nullptr, reservation.size, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                                -1, 0);
        if (reservation.at != MAP_FAILED && over == "executable-read") {
            const auto* bytes = static_cast<const volatile char*>(reservation.at);
            const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            for (std::size_t offset = 0; offset < reservation.size; offset += page) {
                (void)bytes[offset];
            }
        }
        return reservation.at != MAP_FAILED;
    }
    const int fd = ::open(over.c_str(), O_RDONLY | O_CLOEXEC);
    reservation.at = fd < 0 ? MAP_FAILED : ::mmap(nullptr, reservation.size, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    if (fd >= 0) {
        ::close(fd);
    }
    return reservation.at != MAP_FAILED;
}

// The process maps the program over its region itself, touching none of its pages.
bool mapInPlace() {
    const int fd = ::open(reservation.path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool mapped = fd >= 0 && ::mmap(reservation.at, reservation.size, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_FIXED,
                                          fd, 0) == reservation.at;
    if (fd >= 0) {
        ::close(fd);
    }
    return mapped;
}

// The helper maps the program over the reservation; the process only waits for it.
bool mapOverThroughHelper() {
    const pid_t helper = ::clone(mapOverReservation, helperStack + sizeof helperStack, CLONE_VM | SIGCHLD, nullptr);
    int status = 0;
    return helper > 0 && ::waitpid(helper, &status, 0) == helper && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int sleepMode(int argc, char** argv) {
    std::string execProgram, childProgram, ready, mapLater;
    bool mapOverLater = false;
    bool mapInPlaceLater = false;
    int connection = -1;
    bool inFlight = false;
    for (int i = 2; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--ignore-term") {
            ::signal(SIGTERM, SIG_IGN);
        } else if (key == "--exec-on-usr1" && i + 1 < argc) {
            execProgram = argv[++i];
        } else if (key == "--child" && i + 1 < argc) {
            childProgram = argv[++i];
        } else if (key == "--ready" && i + 1 < argc) {
            ready = argv[++i];
        } else if (key == "--map" && i + 1 < argc) {
            if (!mapExecutable(argv[++i])) {
                return 66;
            }
        } else if (key == "--map-on-usr2" && i + 1 < argc) {
            mapLater = argv[++i];
        } else if (key == "--map-over-on-usr2" && i + 1 < argc) {
            if (!reserveFor(argv[++i])) {
                return 66;
            }
            mapOverLater = true;
        } else if (key == "--map-in-place-on-usr2" && i + 2 < argc) {
            const std::string program = argv[++i];
            if (!reserveExecutableFor(program, argv[++i])) {
                return 66;
            }
            mapInPlaceLater = true;
        } else if (key == "--connect" && i + 1 < argc) {
            connection = connectTo(argv[++i]);
            if (connection < 0) {
                return 65;
            }
        } else if (key == "--in-flight") {
            inFlight = true;
        } else {
            return 64;
        }
    }
    // The connection, sent into a socket pair of its own and not received: no process holds it.
    int flight[2] = {-1, -1};
    if (inFlight) {
        if (connection < 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, flight) != 0 ||
            !sendDescriptors(flight[0], connection, connection)) {
            return 65;
        }
        ::close(connection);
        connection = -1;
    }
    if (!childProgram.empty()) {
        const pid_t child = ::fork();
        if (child == 0) {
            // It goes when its parent goes.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execl(childProgram.c_str(), childProgram.c_str(), "sleep", nullptr);
            ::_exit(127);
        }
    }
    struct sigaction action {};
    action.sa_handler = onUser1;
    ::sigaction(SIGUSR1, &action, nullptr);
    action.sa_handler = onUser2;
    ::sigaction(SIGUSR2, &action, nullptr);
    if (!ready.empty()) {
        writeReady(ready, std::to_string(::getpid()));
    }
    for (;;) {
        if (execRequested) {
            ::execl(execProgram.c_str(), execProgram.c_str(), "sleep", nullptr);
            return 127;
        }
        if (landRequested && !mapLater.empty()) {
            if (!mapExecutable(mapLater)) {
                return 66;
            }
            mapLater.clear();
        }
        if (landRequested && mapOverLater) {
            if (!mapOverThroughHelper()) {
                return 66;
            }
            mapOverLater = false;
        }
        if (landRequested && mapInPlaceLater) {
            if (!mapInPlace()) {
                return 66;
            }
            mapInPlaceLater = false;
        }
        if (landRequested && flight[1] >= 0) {
            connection = receiveDescriptors(flight[1]).first;
            ::close(flight[1]);
            flight[1] = -1;
        }
        ::pause();
    }
}

int hopMode(long milliseconds, bool newSession) {
    const timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000};
    for (;;) {
        ::nanosleep(&pause, nullptr);
        const pid_t child = ::fork();
        if (child < 0) {
            continue;
        }
        if (child > 0) {
            ::_exit(0);
        }
        if (newSession) {
            ::setsid();
        }
    }
}

volatile sig_atomic_t termRequested = 0;

void onTerm(int) { termRequested = 1; }

int hopOnTermMode(const std::string& ready) {
    struct sigaction action {};
    action.sa_handler = onTerm;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    sigset_t term, previous;
    ::sigemptyset(&term);
    ::sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, &previous);
    if (!ready.empty()) {
        writeReady(ready, std::to_string(::getpid()));
    }
    for (;;) {
        while (!termRequested) {
            ::sigsuspend(&previous);
        }
        termRequested = 0;
        const pid_t child = ::fork();
        if (child > 0) {
            ::_exit(0);
        }
    }
}

int execMemfdMode(int argc, char** argv) {
    const int source = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    const int memory = ::memfd_create("program", MFD_CLOEXEC);
    if (source < 0 || memory < 0) {
        return 66;
    }
    char buffer[65536];
    for (ssize_t got; (got = ::read(source, buffer, sizeof buffer)) > 0;) {
        if (::write(memory, buffer, static_cast<std::size_t>(got)) != got) {
            return 66;
        }
    }
    std::vector<char*> arguments{argv[2]};
    for (int i = 3; i < argc; ++i) {
        arguments.push_back(argv[i]);
    }
    arguments.push_back(nullptr);
    ::fexecve(memory, arguments.data(), environ);
    return 127;
}

int execConnectedMode(int argc, char** argv) {
    if (connectTo(argv[2]) < 0) {
        return 65;
    }
    std::vector<char*> arguments;
    for (int i = 3; i < argc; ++i) {
        arguments.push_back(argv[i]);
    }
    arguments.push_back(nullptr);
    ::execv(argv[3], arguments.data());
    return 127;
}

int touchMode(const std::string& file, long microseconds) {
    const pid_t parent = ::getppid();
    const timespec pause{microseconds / 1000000, (microseconds % 1000000) * 1000};
    while (::getppid() == parent) {
        if (::utimensat(AT_FDCWD, file.c_str(), nullptr, 0) != 0) {
            return 66;
        }
        ::nanosleep(&pause, nullptr);
    }
    return 0;
}

int peerMode(const std::string& socket, const std::string& then) {
    const int fd = xpc_raw_peer::connectAndEcho(socket);
    if (fd < 0) {
        std::printf("refused\n");
        return 2;
    }
    std::printf("verified\n");
    std::fflush(stdout);
    if (then.empty()) {
        return 0;
    }
    const std::string descriptor = std::to_string(fd);
    ::execl(then.c_str(), then.c_str(), "peer-after", "--fd", descriptor.c_str(), nullptr);
    return 3;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return sleepMode(argc, argv);
    }
    const std::string mode = argv[1];
    if (mode == "sleep") {
        return sleepMode(argc, argv);
    }
    if (mode == "touch" && argc == 4) {
        return touchMode(argv[2], std::atol(argv[3]));
    }
    if (mode == "relay") {
        return relayMode(argc, argv);
    }
    if (mode == "hop" && argc >= 3) {
        return hopMode(std::atol(argv[2]), argc >= 4 && std::string(argv[3]) == "--new-session");
    }
    if (mode == "hop-on-term") {
        return hopOnTermMode(argc == 4 && std::string(argv[2]) == "--ready" ? argv[3] : "");
    }
    if (mode == "exec-memfd" && argc >= 3) {
        return execMemfdMode(argc, argv);
    }
    if (mode == "exec-connected" && argc >= 4) {
        return execConnectedMode(argc, argv);
    }
    if (mode == "peer") {
        std::string socket, then;
        for (int i = 2; i + 1 < argc; i += 2) {
            const std::string key = argv[i];
            (key == "--socket" ? socket : then) = argv[i + 1];
        }
        return peerMode(socket, then);
    }
    if (mode == "peer-after" && argc == 4) {
        return xpc_raw_peer::echoAfterExec(std::atoi(argv[3]));
    }
    return 64;
}
