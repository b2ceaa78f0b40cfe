/*
 * Runs one shell command with root rights in one of three ways: as a direct child process, through
 * pkexec, or by handing the request to a broker's socket. The first two share a path that starts
 * the child, waits for it within the time limit and turns the way it ended into an outcome. The
 * factory at the end picks the way once, from the effective user and the layout, so a broker that
 * starts later is not noticed by a runner already made.
 */
#include "platform/privileged/administrator_runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/privileged/privilege_broker.hpp"
#include "platform/proc/child_process.hpp"

namespace quenlith::platform::privileged {
namespace {

constexpr const char* kShell = "/bin/sh";

// Runs `executable` with `arguments` within the request's time limit; the command's output is dropped.
proc::ChildResult runWithin(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                            const AdministratorRequest& request, std::optional<std::vector<std::string>> environment) {
    proc::ChildOptions options;
    options.environment = std::move(environment);
    options.output = proc::ChildOutput::discard;
    options.timeLimit = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeLimit);
    options.terminateGrace = std::chrono::seconds(5);
    options.killGrace = std::chrono::seconds(5);
    return proc::runChild(executable, arguments, options);
}

AdministratorOutcome failed(std::string message) {
    return AdministratorOutcome{AdministratorOutcome::Kind::failed, 0, std::move(message)};
}

// The order of the tests matters: the launch error counts only when nothing started, and a child
// stopped at its time limit is reported as such before its exit is looked at. A command that exits
// 3 gives kind exited, status 3 and an empty message.
AdministratorOutcome outcomeOf(const proc::ChildResult& result, const std::string& what) {
    if (!result.launched) {
        return failed("cannot start " + what + ": " + std::strerror(result.launchError));
    }
    if (result.timedOut) {
        return failed(what + " ran past its time limit");
    }
    if (!result.exit || !result.exit->exited) {
        return failed(what + " was killed");
    }
    return AdministratorOutcome{AdministratorOutcome::Kind::exited, result.exit->status, {}};
}

} // namespace

AdministratorOutcome DirectRunner::run(const AdministratorRequest& request) {
    // The command is a single element of the argument list, so its quotes and spaces reach the
    // shell unchanged and need no further escaping.
    return outcomeOf(runWithin(kShell, {"-c", request.command}, request, proc::toolEnvironment()), "the command");
}

AdministratorOutcome PkexecRunner::run(const AdministratorRequest& request) {
    // pkexec needs this process's session to find its authentication agent, so the environment is
    // passed on; pkexec itself gives the command a clean one.
    auto outcome = outcomeOf(runWithin(pkexec_, {kShell, "-c", request.command}, request, std::nullopt), "pkexec");
    // Both outcomes mapped here carry status 0, as failed() does, so a caller must check the kind
    // before it takes a status of 0 for success.
    if (outcome.kind == AdministratorOutcome::Kind::exited && outcome.status == 126) {
        return AdministratorOutcome{AdministratorOutcome::Kind::dismissed, 0, {}};
    }
    if (outcome.kind == AdministratorOutcome::Kind::exited && outcome.status == 127) {
        return AdministratorOutcome{AdministratorOutcome::Kind::notAuthorised, 0, {}};
    }
    return outcome;
}

AdministratorOutcome BrokerRunner::run(const AdministratorRequest& request) { return askBroker(socket_, request); }

layout::Layout BrokerRunner::commandLayout(const layout::Layout&) const { return brokerCommandLayout(socket_); }

std::unique_ptr<AdministratorRunner> makeAdministratorRunner(const layout::Layout& layout) {
    // Tested first, so a root process under a test root runs its commands itself even when a
    // broker socket is there.
    if (::geteuid() == 0) {
        return std::make_unique<DirectRunner>();
    }
    if (layout.root() != std::filesystem::path("/")) {
        const auto socket = privilegeBrokerSocket(layout);
        struct stat st {};
        // lstat does not follow links, so a symbolic link to a socket does not count. That case
        // and a missing path both fall through to pkexec.
        if (::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            return std::make_unique<BrokerRunner>(socket);
        }
    }
    return std::make_unique<PkexecRunner>();
}

} // namespace quenlith::platform::privileged
