#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/locks/checked_mutex.hpp"
#include "update/package_update_services.hpp"

namespace quenlith::update::QuenlithPackageUpdate {

// Called once with the helper's termination status (its exit status, or the signal that ended it), on
// the thread that waited for it.
using HelperCompletion = std::function<void(int status)>;

// A started update helper. Its completion runs on a waiter thread of its own once the helper has
// ended, whether or not this handle is still held.
class StartedHelper {
public:
    pid_t pid() const { return pid_; }
    // Blocks until the helper has ended and its completion has returned; the status it was given.
    int waitForCompletion() const;

    struct State {
        platform::locks::CheckedMutex mutex;
        std::condition_variable_any finished;
        std::optional<int> status;
    };
    StartedHelper(pid_t pid, std::shared_ptr<State> state) : pid_(pid), state_(std::move(state)) {}

private:
    pid_t pid_;
    std::shared_ptr<State> state_;
};

// Starts the helper at `executable` with `arguments`: an environment of exactly PATH, LANG and LC_ALL
// plus the Layout's variables and, when this process has them, the display variables (the helper may
// have to show an alert), and its standard streams on the null device. A launch failure is the error.
Result<std::shared_ptr<StartedHelper>> launchHelper(const std::filesystem::path& executable,
                                                    const std::vector<std::string>& arguments,
                                                    const platform::layout::Layout& layout,
                                                    HelperCompletion completion);

} // namespace quenlith::update::QuenlithPackageUpdate
