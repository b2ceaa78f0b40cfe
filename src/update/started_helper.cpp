/*
 * Starts the update helper as a child process and hands its end over to a detached thread. That
 * thread waits for the child, runs the completion and then stores the status in a State that it
 * shares with the StartedHelper, where waitForCompletion picks it up.
 */
#include "update/started_helper.hpp"

#include <cstring>
#include <thread>

#include "platform/layout/layout_environment.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/proc/child_process.hpp"
#include "platform/proc/display_environment.hpp"

namespace quenlith::update::QuenlithPackageUpdate {

int StartedHelper::waitForCompletion() const {
    platform::locks::UniqueLock lock(state_->mutex);
    // The predicate also covers a helper that ended before this call, and the status stays set, so
    // several callers can each wait for it.
    state_->finished.wait(lock, [this] { return state_->status.has_value(); });
    return *state_->status;
}

Result<std::shared_ptr<StartedHelper>> launchHelper(const std::filesystem::path& executable,
                                                    const std::vector<std::string>& arguments,
                                                    const platform::layout::Layout& layout,
                                                    HelperCompletion completion) {
    auto environment = platform::proc::toolEnvironmentWithLocale();
    for (auto& entry : platform::layout::layoutEnvironment(layout)) {
        environment.push_back(std::move(entry));
    }
    for (auto& entry : platform::proc::displayEnvironment()) {
        environment.push_back(std::move(entry));
    }
    platform::proc::ChildOptions options;
    options.environment = std::move(environment);
    options.output = platform::proc::ChildOutput::discard;
    auto child = platform::proc::spawnChild(executable, arguments, options);
    if (!child) {
        return std::unexpected(Error::invalid("The update helper could not start: " + std::string(std::strerror(child.error()))));
    }
    auto state = std::make_shared<StartedHelper::State>();
    // Read before the lambda below moves the child away.
    const pid_t pid = child->pid();
    std::thread([child = std::move(*child), state, completion = std::move(completion)]() mutable {
        const auto exit = child.wait();
        // -1 stands for a wait that itself failed, so no termination status is known.
        const int status = exit ? exit->terminationStatus() : -1;
        // The completion runs before the status is stored, so a completion that calls
        // waitForCompletion on this helper blocks forever.
        if (completion) {
            completion(status);
        }
        {
            platform::locks::LockGuard lock(state->mutex);
            state->status = status;
        }
        state->finished.notify_all();
    }).detach();
    return std::make_shared<StartedHelper>(pid, std::move(state));
}

} // namespace quenlith::update::QuenlithPackageUpdate
