// A socket-activated test job: takes the handed-over socket (fd 3, LISTEN_FDS/LISTEN_PID), answers each
// connection with one line naming itself, and exits 0 after a quiet period, as an on-demand daemon does.
// Arguments: [idle milliseconds] [--ignore-term] [--exit=status] (the status it ends with after the
// quiet period, 0 by default: another one is a crash). Without a handed-over socket it just waits until
// the idle period is over (a job started by kickstart).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    const int idle = argc > 1 ? std::atoi(argv[1]) : 300;
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ignore-term") == 0) {
            signal(SIGTERM, SIG_IGN);
        } else if (std::strncmp(argv[i], "--exit=", 7) == 0) {
            status = std::atoi(argv[i] + 7);
        }
    }
    const char* fds = std::getenv("LISTEN_FDS");
    const char* pid = std::getenv("LISTEN_PID");
    const char* names = std::getenv("LISTEN_FDNAMES");
    int listener = -1;
    if (fds != nullptr) {
        if (std::string(fds) != "1" || pid == nullptr || std::atol(pid) != getpid()) {
            return 3;
        }
        listener = 3;
    }
    for (;;) {
        pollfd p{.fd = listener, .events = POLLIN, .revents = 0};
        const int ready = poll(&p, listener >= 0 ? 1 : 0, idle);
        if (ready == 0) {
            return status;
        }
        if (ready < 0) {
            continue;
        }
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) {
            continue;
        }
        const std::string line = "pid=" + std::to_string(getpid()) + " uid=" + std::to_string(getuid()) +
                                 " gid=" + std::to_string(getgid()) + " name=" + (names ? names : "") +
                                 " home=" + (std::getenv("HOME") ? std::getenv("HOME") : "") + "\n";
        ssize_t ignored = write(connection, line.data(), line.size());
        (void)ignored;
        close(connection);
    }
}
