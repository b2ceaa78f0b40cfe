#include "update_helper/helper_main.hpp"

#include <unistd.h>

#include <cstdio>

#include "update_helper/interrupted_apply.hpp"

namespace quenlith::update_helper {

namespace {

int report(const std::string& message) {
    const auto line = failureLine(message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
}

bool ordinaryUser() { return ::getuid() != 0 && ::getuid() == ::geteuid(); }

// The descriptors an apply run hands its watch (ApplyWatch::start): its socket and the run's pidfd.
constexpr int kWatchSocket = 3;
constexpr int kWatchedRun = 4;

} // namespace

std::string failureLine(const std::string& message) { return "[QuenlithUpdateHelper] " + message + "\n"; }

int helperMain(const std::vector<std::string>& arguments, const HelperModes& modes) {
    const auto& layout = modes.apply.context.layout;
    if (arguments.size() == 3 && (arguments[1] == "--remove-package" || arguments[1] == "--resume-removal")) {
        if (!ordinaryUser()) {
            return report("invalid removal user");
        }
        recoverInterruptedApplies(modes.apply);
        const bool initialAttempt = arguments[1] == "--remove-package";
        // Resumed by the user from a terminal: there is no application to check.
        if (initialAttempt) {
            if (auto parent = inspectParent(::getppid(), ::getuid(), layout); !parent) {
                return report(parent.error().message);
            }
        }
        return modes.resumeRemoval(std::filesystem::path(arguments[2]), initialAttempt);
    }
    if (arguments.size() == 4 && arguments[1] == "--install-package") {
        if (!ordinaryUser()) {
            return report("invalid update user");
        }
        recoverInterruptedApplies(modes.apply);
        auto parent = inspectParent(::getppid(), ::getuid(), layout);
        if (!parent) {
            return report(parent.error().message);
        }
        const ParentIdentity recorded = *parent;
        return modes.install(std::filesystem::path(arguments[2]), arguments[3],
                             [recorded] { return parentIsAlive(recorded); });
    }
    if (arguments.size() >= 2 && arguments[1] == "--watch-apply") {
        // Started by an apply run, which still works in its staging folder: nothing is settled before
        // that run has ended.
        if (!ordinaryUser()) {
            return report("invalid update user");
        }
        return watchApply(arguments, kWatchSocket, kWatchedRun, modes.apply);
    }
    if (ordinaryUser()) {
        recoverInterruptedApplies(modes.apply);
    }
    if (auto applied = apply(arguments, modes.apply); !applied) {
        return report(applied.error().message);
    }
    return 0;
}

} // namespace quenlith::update_helper
