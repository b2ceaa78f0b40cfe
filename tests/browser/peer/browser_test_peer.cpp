// A bridge host or runtime agent stand-in for the peer tests: connects to the Unix socket named by
// its first argument and keeps the connection until its standard input ends. With "fork-writer" (and
// optionally a body, "{}" otherwise) as further arguments, a child it forks writes that body as one
// frame on the connection once the parent has read a line from standard input (a frame of another
// process than the verified one); with "request" and a body, it writes that body as one frame itself.
// With "relay" it plays a scripted extension's host: each line of standard input is written as one
// frame and the next frame read is printed as one line; the line "WAIT" only reads and prints the next
// frame, acknowledging a session-end notice as a host does.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>

namespace {

void writeFrame(int fd, const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    const unsigned char prefix[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                     static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    (void)!::write(fd, prefix, 4);
    (void)!::write(fd, body.data(), body.size());
}

bool readAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const auto n = ::read(fd, data, size);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readFrame(int fd, std::string& body) {
    unsigned char prefix[4];
    if (!readAll(fd, reinterpret_cast<char*>(prefix), 4)) {
        return false;
    }
    const std::uint32_t n = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (static_cast<std::uint32_t>(prefix[3]) << 24);
    body.assign(n, '\0');
    return readAll(fd, body.data(), n);
}

int relay(int fd) {
    for (std::string line; std::getline(std::cin, line);) {
        if (line != "WAIT") {
            writeFrame(fd, line);
        }
        std::string frame;
        if (!readFrame(fd, frame)) {
            std::cout << "CLOSED" << std::endl;
            return 0;
        }
        std::cout << frame << std::endl;
        if (frame.find("\"quenlith_runtime_ended\"") != std::string::npos) {
            const auto at = frame.find("\"sessionID\":\"");
            const auto start = at + 13;
            const auto id = at == std::string::npos ? std::string() : frame.substr(start, frame.find('"', start) - start);
            writeFrame(fd, "{\"name\":\"quenlith_runtime_ended_ack\",\"sessionID\":\"" + id + "\"}");
        }
    }
    return 0;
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
    if (argc > 2 && std::string(argv[2]) == "relay") {
        return relay(fd);
    }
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
