#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace quenlith::testing {

// The calling thread's id, as /proc/self/task names it.
inline pid_t currentThreadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The state letter of a thread of this process in /proc ('R' running, 'S' sleeping, ...). A test that
// means "that thread now waits for what this one holds" waits for 'S' instead of guessing how long the
// thread takes to get there.
inline char threadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

} // namespace quenlith::testing
