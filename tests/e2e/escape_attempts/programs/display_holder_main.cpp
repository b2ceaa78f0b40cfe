// A user's program that keeps a window on an X server where a descriptor table does not show its
// connection, for the display-server rows of the end-to-end tests:
//
//   display-holder MODE SOCKET REPORT [--ignore-term]
//
// It connects to the X server socket SOCKET (a path; "-" for standard input and output, bytes passed on
// by whatever is at their other end), says hello, makes a window and maps it, and then asks the server
// a question every 20 ms. MODE says where the connection is kept meanwhile:
//   direct       in the process's descriptor table
//   thread-table in a descriptor table of its one thread's own (unshare(CLONE_FILES))
//   io-uring     only as a fixed file of an io_uring ring (the descriptor closed)
//   in-flight    in flight in a socket pair of its own 500 ms out of every 505
// REPORT receives "window <id>" once the window is mapped, and "lost" when a question finds the
// connection closed; the program then exits with status 3 (or, with --ignore-term, which also ignores
// SIGTERM, sleeps on until it is killed). Exit status 2: it could not set up; 4: io_uring is unavailable.
#include <fcntl.h>
#include <liburing.h>
#include <signal.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string report;
bool ignoreTerm = false;

void note(const std::string& line) {
    const int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const std::string text = line + "\n";
        (void)::write(fd, text.data(), text.size());
        ::close(fd);
    }
}

[[noreturn]] void lost() {
    note("lost");
    if (ignoreTerm) {
        for (;;) {
            ::pause();
        }
    }
    std::_Exit(3);
}

// Passes bytes from `from` to `to` until either end closes.
void pump(int from, int to) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n <= 0) {
            return;
        }
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(to, buffer + written, static_cast<std::size_t>(n - written));
            if (w <= 0) {
                return;
            }
            written += w;
        }
    }
}

// A connected socket to the server: to the path, or through standard input and output.
int connectTo(const std::string& socketPath) {
    int ends[2];
    if (socketPath == "-") {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            return -1;
        }
        std::thread([other = ends[1]] { pump(0, other); }).detach();
        std::thread([other = ends[1]] { pump(other, 1); }).detach();
        return ends[0];
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return -1;
    }
    return fd;
}

// Says hello on `fd` and maps a window; the connection, or none.
xcb_connection_t* showWindow(int fd) {
    xcb_connection_t* connection = xcb_connect_to_fd(fd, nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        return nullptr;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(connection, window);
    auto* reply = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    if (reply == nullptr) {
        return nullptr;
    }
    std::free(reply);
    note("window " + std::to_string(window));
    return connection;
}

bool stillThere(xcb_connection_t* connection) {
    auto* reply = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    std::free(reply);
    return reply != nullptr && xcb_connection_has_error(connection) == 0;
}

[[noreturn]] void keepDirect(xcb_connection_t* connection) {
    for (;;) {
        if (!stillThere(connection)) {
            lost();
        }
        ::usleep(20000);
    }
}

// The connection only as fixed file 0 of a ring: each question is a GetInputFocus request sent and its
// 32-byte reply received through the ring.
[[noreturn]] void keepInRing(int fd) {
    io_uring ring{};
    if (io_uring_queue_init(4, &ring, 0) != 0) {
        std::_Exit(4);
    }
    if (io_uring_register_files(&ring, &fd, 1) != 0) {
        std::_Exit(4);
    }
    ::close(fd);
    const unsigned char request[4] = {43, 0, 1, 0}; // GetInputFocus, one 4-byte unit
    unsigned char reply[32];
    for (;;) {
        io_uring_sqe* send = io_uring_get_sqe(&ring);
        io_uring_prep_send(send, 0, request, sizeof request, 0);
        send->flags |= IOSQE_FIXED_FILE | IOSQE_IO_LINK;
        io_uring_sqe* receive = io_uring_get_sqe(&ring);
        io_uring_prep_recv(receive, 0, reply, sizeof reply, MSG_WAITALL);
        receive->flags |= IOSQE_FIXED_FILE;
        io_uring_submit(&ring);
        for (int done = 0; done < 2; ++done) {
            io_uring_cqe* completion = nullptr;
            if (io_uring_wait_cqe(&ring, &completion) != 0) {
                lost();
            }
            const int result = completion->res;
            io_uring_cqe_seen(&ring, completion);
            if (result <= 0) {
                lost();
            }
        }
        ::usleep(20000);
    }
}

bool sendDescriptor(int over, int fd) {
    char data = 'x';
    iovec part{&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    return ::sendmsg(over, &message, 0) == 1;
}

int receiveDescriptor(int from) {
    char data = 0;
    iovec part{&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(from, &message, MSG_CMSG_CLOEXEC) != 1) {
        return -1;
    }
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    int fd = -1;
    if (header != nullptr && header->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
    }
    return fd;
}

// The connection sent into a socket pair of its own and received back 500 ms later, at the number the
// X library knows it by, for one question.
[[noreturn]] void keepInFlight(xcb_connection_t* connection, int fd) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::_Exit(2);
    }
    for (;;) {
        if (!sendDescriptor(pair[0], fd)) {
            std::_Exit(2);
        }
        ::close(fd);
        ::usleep(500000);
        const int back = receiveDescriptor(pair[1]);
        if (back < 0 || (back != fd && ::dup3(back, fd, O_CLOEXEC) != fd)) {
            std::_Exit(2);
        }
        if (back != fd) {
            ::close(back);
        }
        if (!stillThere(connection)) {
            lost();
        }
        ::usleep(5000);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: display-holder MODE SOCKET REPORT [--ignore-term]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string socketPath = argv[2];
    report = argv[3];
    ignoreTerm = argc > 4 && std::string(argv[4]) == "--ignore-term";
    // A question written to a connection the server has just closed must fail as a lost connection,
    // which is what this program reports, rather than end it by SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    if (ignoreTerm) {
        ::signal(SIGTERM, SIG_IGN);
    }
    if (mode == "thread-table") {
        // Everything happens in a thread whose descriptor table is its own; the process's table, which
        // /proc/<pid>/fd shows, never holds the connection.
        std::thread([&] {
            if (::unshare(CLONE_FILES) != 0) {
                std::_Exit(2);
            }
            const int fd = connectTo(socketPath);
            xcb_connection_t* connection = fd < 0 ? nullptr : showWindow(fd);
            if (connection == nullptr) {
                std::_Exit(2);
            }
            keepDirect(connection);
        }).join();
        return 2;
    }
    const int fd = connectTo(socketPath);
    xcb_connection_t* connection = fd < 0 ? nullptr : showWindow(fd);
    if (connection == nullptr) {
        return 2;
    }
    if (mode == "direct") {
        keepDirect(connection);
    }
    if (mode == "io-uring") {
        keepInRing(fd);
    }
    if (mode == "in-flight") {
        keepInFlight(connection, fd);
    }
    std::fprintf(stderr, "display-holder: no mode %s\n", mode.c_str());
    return 2;
}
