#include "update_helper/apply_watch.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/proc/child_process.hpp"
#include "platform/proc/display_environment.hpp"
#include "platform/proc/pidfd.hpp"
#include "update_helper/helper_main.hpp"
#include "update_helper/in_place_apply.hpp"
#include "update_helper/interrupted_apply.hpp"
#include "update_helper/layout_tool_runner.hpp"

namespace quenlith::update_helper {

namespace {

// How long the watch waits for the run's process to have ended once its socket closed.
constexpr int kRunEndMilliseconds = 30000;

// What the run tells its watch, one byte each.
constexpr char kRelaunched = 'R';
constexpr char kDone = 'D';

} // namespace

HelperResult<ApplyWatch> ApplyWatch::start(const std::filesystem::path& program, const ParentIdentity& parent) {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return fail("the update's watch could not be started: " + std::string(std::strerror(errno)));
    }
    platform::fs::UniqueFd ours(ends[0]);
    const platform::fs::UniqueFd theirs(ends[1]);
    auto run = platform::proc::openPidfd(::getpid());
    if (!run) {
        return fail("the update's watch could not be started: " + std::string(std::strerror(run.error())));
    }
    platform::proc::ChildOptions options;
    options.environment = std::nullopt; // the display and the Layout's variables, for the relaunch
    options.output = platform::proc::ChildOutput::discard;
    options.newSession = true;
    options.passedDescriptors = {theirs.get(), run->get()};
    auto watch = platform::proc::spawnChild(
        program,
        {"--watch-apply", std::to_string(parent.pid), std::to_string(parent.uid), std::to_string(parent.startSeconds),
         std::to_string(parent.startMicroseconds)},
        options);
    if (!watch) {
        return fail("the update's watch could not be started: " + std::string(std::strerror(watch.error())));
    }
    return ApplyWatch(std::move(ours));
}

ApplyWatch::~ApplyWatch() {
    if (socket_) {
        say(kDone);
    }
}

void ApplyWatch::relaunching() { say(kRelaunched); }

void ApplyWatch::say(char word) {
    // A watch that has gone must not end this run by SIGPIPE.
    while (::send(socket_.get(), &word, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

void relaunchApplication(const ApplyServices& services, const std::filesystem::path& target) {
    const auto& limits = services.context.limits;
    (void)run(services.context.layout, "/usr/bin/open", {target.string()}, limits.relaunch, limits.terminateGrace,
              platform::proc::displayEnvironment());
}

int watchApply(const std::vector<std::string>& arguments, int socket, int run, const ApplyServices& services) {
    const auto pid = arguments.size() == 6 ? decimalArgument<std::int32_t>(arguments[2]) : std::nullopt;
    const auto uid = arguments.size() == 6 ? decimalArgument<std::uint32_t>(arguments[3]) : std::nullopt;
    const auto seconds = arguments.size() == 6 ? decimalArgument<std::uint64_t>(arguments[4]) : std::nullopt;
    const auto micros = arguments.size() == 6 ? decimalArgument<std::uint64_t>(arguments[5]) : std::nullopt;
    if (!pid || *pid < 2 || !uid || *uid != ::getuid() || !seconds || !micros) {
        const auto line = failureLine("update watch arguments are invalid");
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 1;
    }
    const ParentIdentity parent{*pid, *uid, *seconds, *micros};

    bool relaunched = false;
    bool done = false;
    char words[64];
    while (true) {
        const ssize_t count = ::recv(socket, words, sizeof words, 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        for (ssize_t i = 0; i < count; ++i) {
            relaunched = relaunched || words[i] == kRelaunched;
            done = done || words[i] == kDone;
        }
    }
    if (done) {
        return 0;
    }
    // The run's end closed the socket; its staging folder's lock goes with its last descriptors, by the
    // time the process has ended.
    pollfd ended{.fd = run, .events = POLLIN, .revents = 0};
    while (::poll(&ended, 1, kRunEndMilliseconds) < 0 && errno == EINTR) {
    }
    // The run ended without saying so. The application it asked to quit is given the time a run gives
    // it; one that did not quit still runs, and only what the run left is settled.
    // The application starts as soon as the installed copy is settled; the leases end afterwards, so
    // that a daemon slow to answer (or restarting) never keeps the user waiting.
    const bool quit = waitForExit(parent, services.context.limits).has_value();
    recoverInterruptedApplies(services, RecoveryPass::settledOnly);
    if (quit && !relaunched) {
        relaunchApplication(services, services.context.layout.resolve(installedApplication));
    }
    recoverInterruptedApplies(services, RecoveryPass::whole);
    return 0;
}

} // namespace quenlith::update_helper
