// A stand-in browser for the native-host tests, installed root-owned at a browser's vendor path: it
// starts the host the way a browser does (the host's path as argv[0], then the browser's argument
// form), hands it its own standard input and output, waits for it and exits with its status.
//
//   <browser> [--host-uid <uid>] <host> [arguments...]
//
// With --host-uid the host runs as that user while the browser keeps its own (a process of another
// user starting the host).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    int first = 1;
    long hostUID = -1;
    if (argc > 2 && std::string(argv[1]) == "--host-uid") {
        hostUID = std::strtol(argv[2], nullptr, 10);
        first = 3;
    }
    if (first >= argc) {
        return 2;
    }
    const pid_t host = ::fork();
    if (host < 0) {
        return 2;
    }
    if (host == 0) {
        if (hostUID >= 0 && (::setgid(static_cast<gid_t>(hostUID)) != 0 || ::setuid(static_cast<uid_t>(hostUID)) != 0)) {
            ::_exit(126);
        }
        std::vector<char*> arguments(argv + first, argv + argc);
        arguments.push_back(nullptr);
        ::execv(argv[first], arguments.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(host, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
