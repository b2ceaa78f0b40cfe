#pragma once

#include <csignal>
#include <chrono>
#include <optional>
#include <thread>

#include <unistd.h>

#include "fixtures.hpp"
#include "platform/proc/child_process.hpp"
#include "platform/proc/process_stat.hpp"
#include "platform/proc/start_identity.hpp"

namespace quenlith::policyd::testing {

// A process of the controller user standing in for the process that owns a lease (the application
// that owns a data-removal fence, an update helper). Spawning one
// as another user needs root; without it the tests that need a living owner are skipped.
class Owner {
public:
    static std::optional<Owner> spawn() {
        if (::geteuid() != 0) {
            return std::nullopt;
        }
        platform::proc::ChildOptions options;
        options.identity = platform::proc::ChildIdentity{kController, kController, {}};
        auto child = platform::proc::spawnChild("/bin/sleep", {"600"}, options);
        if (!child) {
            return std::nullopt;
        }
        const auto identity = platform::proc::startIdentity(child->pid());
        if (!identity) {
            return std::nullopt;
        }
        return Owner(std::move(*child), static_cast<std::uint64_t>(*identity));
    }

    std::int32_t pid() const { return child_.pid(); }
    std::uint64_t startIdentity() const { return startIdentity_; }

    // Killed and reaped: the pid names no process any more.
    void killAndReap() {
        child_.signal(SIGKILL);
        child_.wait();
    }
    // Killed and not reaped: the process stays a zombie until this object goes.
    bool killLeavingZombie() {
        child_.signal(SIGKILL);
        for (int attempt = 0; attempt < 5000; ++attempt) {
            const auto stat = platform::proc::readProcessStat(child_.pid());
            if (stat && stat->isZombie()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    Owner(platform::proc::Child child, std::uint64_t startIdentity)
        : child_(std::move(child)), startIdentity_(startIdentity) {}
    platform::proc::Child child_;
    std::uint64_t startIdentity_;
};

} // namespace quenlith::policyd::testing
