// Code a user preloads into a program, built twice (see the build file): as an ordinary library, and as
// one that looks like a program to whoever reads its headers (it names the system's interpreter and
// carries no library name). Loaded with QUENLITH_TEST_DISPLAY_SOCKET set, it connects to that Unix socket
// (a display server's) and keeps the connection, so that the program it is loaded into becomes a
// display client.
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

extern "C" __attribute__((constructor)) void quenlithTestProgramLikeLibrary() {
    const char* path = ::getenv("QUENLITH_TEST_DISPLAY_SOCKET");
    if (path == nullptr || ::strlen(path) >= sizeof(sockaddr_un::sun_path)) {
        return;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ::strcpy(address.sun_path, path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
    }
}
