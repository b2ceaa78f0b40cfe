#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/unique_fd.hpp"
#include "update_helper/apply_failure.hpp"
#include "update_helper/parent_identity.hpp"

namespace quenlith::update_helper {

struct ApplyServices;

// What finishes an apply run that ends before it says so (killed, or crashed) once it has asked the
// application to quit: a process of its own, started just before that request and in a session of its
// own, so that it outlives the run and a signal to the run's process group. It waits on a socket whose
// other end only the run holds. When that end closes without the run having said it is done, the
// watch waits for the application that asked to quit (as it was told to), settles what the run left
// (recoverInterruptedApplies: the exchange finished forward or back), starts the installed application
// unless the run had begun to start it, and only then ends the leases the run held. The user never finds the application
// gone because an update stopped half-way.
class ApplyWatch {
public:
    // Starts `program` (this helper) with "--watch-apply" and `parent`'s identity, in a session of its
    // own with this process's environment, the watch's end of the socket as descriptor 3 and a pidfd
    // of this process as descriptor 4.
    static HelperResult<ApplyWatch> start(const std::filesystem::path& program, const ParentIdentity& parent);

    ApplyWatch(ApplyWatch&&) noexcept = default;
    ApplyWatch& operator=(ApplyWatch&&) noexcept = default;
    // The run ended on its own (whatever its outcome): the watch has nothing to do.
    ~ApplyWatch();

    // The run is about to start the installed application itself: from now on the watch never starts
    // it. Said before the opening tool runs, so that a run killed while it opens the application
    // (the tool goes on without it) never leaves the watch to open a second copy.
    void relaunching();

private:
    explicit ApplyWatch(platform::fs::UniqueFd socket) : socket_(std::move(socket)) {}
    void say(char word);

    platform::fs::UniqueFd socket_;
};

// The watch's side: `arguments` is the whole argument list ("<program> --watch-apply pid uid seconds
// microseconds"), `socket` its end, `run` the run's pidfd. Returns the exit status: 0, or 1 for
// arguments that name no process of this user (with one line on standard error).
int watchApply(const std::vector<std::string>& arguments, int socket, int run, const ApplyServices& services);

// Starts the installed application at `target` (its quit was asked for this update), with the
// display's variables.
void relaunchApplication(const ApplyServices& services, const std::filesystem::path& target);

} // namespace quenlith::update_helper
