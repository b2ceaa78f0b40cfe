#pragma once

#include <unistd.h>

#include <cstddef>

namespace quenlith::platform::proc {

// Ends a program that refuses to start, before any library's initialiser ran: one line to standard
// error and status 70, with plain system calls only (no buffered stream, no exit handlers).
[[noreturn]] inline void endAtStart(const char* line, std::size_t length) {
    (void)!::write(2, line, length);
    ::_exit(70);
}

} // namespace quenlith::platform::proc
