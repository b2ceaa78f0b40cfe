#pragma once

// A program a test starts notes who signals it: every machine-wide daemon of another test judges the
// processes of its own session's user, so a test that reads a signal from elsewhere as its own daemon's
// doing would blame the product for a clash between tests. The note is one line appended to the file
// that QUENLITH_TEST_SIGNAL_LOG names:
//
//   pid=<this process> signal=<number> sender=<pid> command=<the sender's command line, spaces for NULs>
//
// after which the signal does what it would have done.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace quenlith::testing::guardian {

namespace signal_witness_detail {

inline int logFile = -1;

// Only async-signal-safe calls below.
inline void append(char* line, std::size_t& used, std::size_t size, const char* text) {
    while (*text != '\0' && used + 1 < size) {
        line[used++] = *text++;
    }
}

inline void appendNumber(char* line, std::size_t& used, std::size_t size, long value) {
    char digits[24];
    int count = 0;
    if (value < 0) {
        append(line, used, size, "-");
        value = -value;
    }
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < 23);
    while (count > 0 && used + 1 < size) {
        line[used++] = digits[--count];
    }
}

inline void note(int signalNumber, siginfo_t* info, void*) {
    const int saved = errno;
    char line[1024];
    std::size_t used = 0;
    append(line, used, sizeof line, "pid=");
    appendNumber(line, used, sizeof line, ::getpid());
    append(line, used, sizeof line, " signal=");
    appendNumber(line, used, sizeof line, signalNumber);
    append(line, used, sizeof line, " sender=");
    appendNumber(line, used, sizeof line, info->si_pid);
    append(line, used, sizeof line, " command=");
    char path[64];
    std::size_t pathUsed = 0;
    append(path, pathUsed, sizeof path, "/proc/");
    appendNumber(path, pathUsed, sizeof path, info->si_pid);
    append(path, pathUsed, sizeof path, "/cmdline");
    path[pathUsed] = '\0';
    if (const int command = ::open(path, O_RDONLY | O_CLOEXEC); command >= 0) {
        const ssize_t got = ::read(command, line + used, sizeof line - used - 2);
        for (ssize_t i = 0; i < got; ++i) {
            if (line[used + i] == '\0' || line[used + i] == '\n') {
                line[used + i] = ' ';
            }
        }
        used += got > 0 ? static_cast<std::size_t>(got) : 0;
        ::close(command);
    }
    line[used++] = '\n';
    (void)!::write(logFile, line, used);
    errno = saved;
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

} // namespace signal_witness_detail

// Installs the note for the signals that end a process (not for those this program already ignores).
inline void installSignalWitness() {
    const char* file = std::getenv("QUENLITH_TEST_SIGNAL_LOG");
    if (file == nullptr || *file == '\0') {
        return;
    }
    signal_witness_detail::logFile = ::open(file, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (signal_witness_detail::logFile < 0) {
        return;
    }
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) {
        struct sigaction current {};
        if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_sigaction = signal_witness_detail::note;
        action.sa_flags = SA_SIGINFO | SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        ::sigaction(number, &action, nullptr);
    }
}

} // namespace quenlith::testing::guardian
