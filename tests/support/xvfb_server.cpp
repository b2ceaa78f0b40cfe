/*
 * Starts an Xvfb server for a test and ends it with the object. The constructor takes a lock
 * shared with other test processes, lets the server choose its display, reads the number from a
 * pipe and then tries to connect until the server answers. Only a server that answered is moved
 * into server_; otherwise failure_ holds the reason and the destructor has nothing to end.
 */
#include "support/xvfb_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace quenlith::testing {
namespace {

using namespace std::chrono_literals;

// Shared by every test process on the machine, whichever user or mount namespace it runs in (/tmp is
// the machine's).
constexpr const char* kStartLock = "/tmp/.quenlith-test-xvfb-start.lock";

// Holds the start lock for its life.
class StartLock {
public:
    // O_CLOEXEC keeps the descriptor out of the programs started meanwhile: a server that
    // inherited it would hold the lock for its whole life. When the file cannot be opened, the
    // start goes on without the lock.
    StartLock() : fd_(::open(kStartLock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666)) {
        if (fd_ >= 0) {
            (void)::fchmod(fd_, 0666); // another test user's process takes it too
            // Waits as long as another process holds the lock; a signal only starts the wait
            // again.
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~StartLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;

private:
    int fd_;
};

// Connecting shows more than the socket file's presence: a file left by a server that has ended
// refuses the connection.
bool answersAt(const std::filesystem::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

} // namespace

XvfbServer::XvfbServer() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) {
        failure_ = "Xvfb is not installed (scripts/bootstrap.sh installs xvfb)";
        return;
    }
    int numberPipe[2];
    if (::pipe(numberPipe) != 0) {
        failure_ = "no pipe for Xvfb's display number";
        return;
    }
    // Held until the constructor returns, so the next start waits until this server answers or has
    // failed.
    const StartLock lock;
    platform::proc::ChildOptions options;
    // The argument "-displayfd 3" below counts on this one descriptor being number 3 in the child.
    options.passedDescriptors = {numberPipe[1]};
    options.newSession = true;
    options.endsWithParent = true;
    auto server = platform::proc::spawnChild(
        "/usr/bin/Xvfb", {"-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
        options);
    ::close(numberPipe[1]);
    std::string number;
    pollfd readable{numberPipe[0], POLLIN, 0};
    char c = 0;
    // Collects the digits up to the newline, so "12\n" gives "12". It also stops after 20 seconds
    // without a byte, or at the end of the stream when the server dies, which shows only because
    // the parent's write end is closed above.
    while (server && ::poll(&readable, 1, 20000) == 1 && ::read(numberPipe[0], &c, 1) == 1 && c != '\n') {
        number.push_back(c);
    }
    ::close(numberPipe[0]);
    if (!server) {
        failure_ = "Xvfb did not start";
        return;
    }
    number_ = number;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!number.empty() && !answersAt(socket()) && std::chrono::steady_clock::now() < until && !server->poll()) {
        std::this_thread::sleep_for(10ms);
    }
    // Tries once more after the loop, so a server that began to answer at the very end still
    // counts.
    if (number.empty() || !answersAt(socket())) {
        failure_ = "Xvfb did not report a display it listens at";
        server->signal(SIGKILL);
        server->wait();
        // Leaves no display number behind after a failed start.
        number_.clear();
        return;
    }
    server_.emplace(std::move(*server));
}

XvfbServer::~XvfbServer() {
    if (server_) {
        // SIGTERM rather than SIGKILL lets Xvfb remove its own socket and lock file before it
        // exits.
        server_->signal(SIGTERM);
        server_->wait();
    }
}

} // namespace quenlith::testing
