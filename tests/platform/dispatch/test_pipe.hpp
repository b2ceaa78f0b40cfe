#pragma once

#include <unistd.h>

namespace quenlith::platform::dispatch::test {

// A pipe whose read end a test watches; closed with the test.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        ::close(read);
        ::close(write);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool poke() const { return ::write(write, "x", 1) == 1; }
    void drain() const {
        char byte;
        (void)::read(read, &byte, 1);
    }
};

} // namespace quenlith::platform::dispatch::test
