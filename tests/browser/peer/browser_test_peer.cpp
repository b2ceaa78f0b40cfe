// A bridge host or runtime agent stand-in for the peer tests: connects to the Unix socket named by
// its first argument and keeps the connection until its standard input ends. With "fork-writer" (and
// optionally a body, "{}" otherwise) as further arguments, a child it forks writes that body as one
// frame on the connection once the parent has read a line from standard input (a frame of another
// process than the verified one); with "request" and a body, it writes that body as one frame itself.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

void writeFrame(int fd, const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    const unsigned char prefix[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                     static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    (void)!::write(fd, prefix, 4);
    (void)!::write(fd, body.data(), body.size());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return 3;
    }
    char c = 0;
    if (argc > 2 && std::string(argv[2]) == "fork-writer") {
        if (::read(0, &c, 1) != 1) {
            return 4;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            writeFrame(fd, argc > 3 ? argv[3] : "{}");
            ::_exit(0);
        }
        ::waitpid(child, nullptr, 0);
    }
    if (argc > 3 && std::string(argv[2]) == "request") {
        writeFrame(fd, argv[3]);
    }
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}
