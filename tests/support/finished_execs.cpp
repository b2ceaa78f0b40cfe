#include "support/finished_execs.hpp"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "platform/proc/pidfd.hpp"

namespace quenlith::testing {
namespace {

// Reports read at a time; the socket is read until nothing waits.
constexpr std::size_t kReportsPerRead = 256;

// Waits until one of `fds` is readable or hung up: false when poll failed.
bool pollBoth(pollfd (&fds)[2]) {
    for (;;) {
        if (::poll(fds, 2, -1) >= 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

} // namespace

std::expected<FinishedExecs, std::string> FinishedExecs::listen() {
    auto reports = platform::proc::ExecReports::listen();
    if (!reports) {
        return std::unexpected(std::string("the kernel's exec reports cannot be heard: ") + std::strerror(reports.error()));
    }
    return FinishedExecs(std::move(*reports));
}

void FinishedExecs::take() {
    for (;;) {
        const auto read = reports_.read(kReportsPerRead, [this](pid_t pid) { executed_.insert(pid); });
        lost_ = lost_ || read.lost;
        if (read.error != 0 && error_ == 0) {
            error_ = read.error;
        }
        if (!read.more) {
            return;
        }
    }
}

void FinishedExecs::forgetEarlier() {
    take();
    executed_.clear();
    lost_ = false;
    error_ = 0;
}

bool FinishedExecs::waitReadable(int fd) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {reports_.descriptor(), POLLIN, 0}};
        if (!pollBoth(fds)) {
            return false;
        }
        take();
        if (fds[0].revents != 0) {
            return true;
        }
    }
}

std::expected<void, std::string> FinishedExecs::waitFor(pid_t pid, int pidfd) {
    for (;;) {
        take();
        if (executed_.contains(pid)) {
            return {};
        }
        if (error_ != 0) {
            return std::unexpected(std::string("reading the exec reports failed: ") + std::strerror(error_));
        }
        if (lost_) {
            return std::unexpected("the kernel dropped exec reports before the process's came");
        }
        if (platform::proc::pidfdProcessEnded(pidfd)) {
            // Its report, had it exec'd, was sent before it could end: it is read by now.
            take();
            if (executed_.contains(pid)) {
                return {};
            }
            return std::unexpected(lost_ ? "the kernel dropped exec reports before the process's came"
                                         : "the process ended without a reported exec");
        }
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {reports_.descriptor(), POLLIN, 0}};
        if (!pollBoth(fds)) {
            return std::unexpected(std::string("waiting for the exec report failed: ") + std::strerror(errno));
        }
    }
}

} // namespace quenlith::testing
