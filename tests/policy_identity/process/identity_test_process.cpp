// The process the identity tests observe, signal and verify.
//   (no arguments): as "sleep", the way a service manager starts it.
//   sleep [--ignore-term] [--exec-on-usr1 PROGRAM] [--child PROGRAM] [--connect SOCKET] [--map FILE]
//         [--ready FILE]
//     Waits for signals. --ignore-term ignores SIGTERM; --exec-on-usr1 replaces the process image with
//     PROGRAM ("sleep") on SIGUSR1; --child starts PROGRAM ("sleep") as a child first; --connect holds
//     a connection to the Unix socket at SOCKET (an abstract name when it starts with "@"; a loopback
//     TCP port when it reads "tcp:PORT"), as a program with a window holds one to its display server; --map maps FILE with execute permission,
//     as code that loads another program does; --ready writes the file (holding the pid) once set up.
//   relay --listen SOCKET|tcp|tcp-both --to SOCKET [--ready FILE]
//     Forwards one connection, as a relay of a display connection does: listens at the Unix socket
//     SOCKET (or a loopback TCP port of its choosing with "tcp"; with "tcp-both", on an IPv6 socket
//     that takes IPv4 connections too), and once a client connects, connects
//     to the Unix socket --to and passes bytes both ways until either side closes. --ready writes the
//     file once it listens (holding the port for "tcp", else the pid).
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
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/xpc_raw_peer.hpp"

namespace xpc_raw_peer = quenlith::testing::xpc_raw_peer;

namespace {

volatile sig_atomic_t execRequested = 0;

void onUser1(int) { execRequested = 1; }

// A connected stream socket to the Unix socket named `name` (abstract when it starts with "@") or to
// the loopback TCP port of "tcp:PORT"; -1 when it cannot connect.
int connectTo(const std::string& name) {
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

// Connects to the stream socket named `name` and keeps the connection for the process's life.
bool holdConnection(const std::string& name) { return connectTo(name) >= 0; }

void writeReady(const std::string& ready, const std::string& text) {
    const std::string temporary = ready + ".tmp";
    std::ofstream(temporary) << text << "\n";
    std::rename(temporary.c_str(), ready.c_str());
}

int relayMode(int argc, char** argv) {
    std::string listen, to, ready;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        (key == "--listen" ? listen : key == "--to" ? to : ready) = argv[i + 1];
    }
    int listener = -1;
    std::string readyText = std::to_string(::getpid());
    if (listen == "tcp-both") {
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
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return 65;
        }
        readyText = std::to_string(ntohs(address.sin_port));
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
    if (::listen(listener, 1) != 0) {
        return 65;
    }
    if (!ready.empty()) {
        writeReady(ready, readyText);
    }
    const int client = ::accept(listener, nullptr, nullptr);
    const int display = client >= 0 ? connectTo(to) : -1;
    if (display < 0) {
        return 65;
    }
    pollfd ends[2] = {{client, POLLIN, 0}, {display, POLLIN, 0}};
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
            if (got <= 0 || ::write(ends[1 - i].fd, buffer, static_cast<std::size_t>(got)) != got) {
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

int sleepMode(int argc, char** argv) {
    std::string execProgram, childProgram, ready;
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
        } else if (key == "--connect" && i + 1 < argc) {
            if (!holdConnection(argv[++i])) {
                return 65;
            }
        } else {
            return 64;
        }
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
    if (!ready.empty()) {
        writeReady(ready, std::to_string(::getpid()));
    }
    for (;;) {
        if (execRequested) {
            ::execl(execProgram.c_str(), execProgram.c_str(), "sleep", nullptr);
            return 127;
        }
        ::pause();
    }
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
