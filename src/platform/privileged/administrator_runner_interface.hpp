#pragma once

#include <chrono>
#include <string>

#include "platform/layout/layout.hpp"

namespace quenlith::platform::privileged {

// One command to run with administrator rights, after the system's authorisation prompt.
struct AdministratorRequest {
    std::string command; // handed to "/bin/sh -c"
    std::string prompt;  // what the prompt should say (pkexec shows its own text; see README)
    std::chrono::seconds timeLimit{86400};
    friend bool operator==(const AdministratorRequest&, const AdministratorRequest&) = default;
};

// How it went.
struct AdministratorOutcome {
    enum class Kind {
        exited,        // the command ran and exited with `status`
        dismissed,     // the user dismissed the prompt; nothing ran
        notAuthorised, // the user could not be authorised; nothing ran
        failed,        // nothing could be started, the command was killed, or the time limit passed
    };
    Kind kind = Kind::failed;
    int status = 0;
    std::string message; // failed: why
    friend bool operator==(const AdministratorOutcome&, const AdministratorOutcome&) = default;
};

// Runs commands as root.
class AdministratorRunner {
public:
    virtual ~AdministratorRunner() = default;
    virtual AdministratorOutcome run(const AdministratorRequest& request) = 0;
    // The Layout a command run through this runner must name its tools and paths by, for a caller on
    // `caller`. A root prefix and a tool folder never cross from a process that is not root into one
    // that is: a command that gains root names the fixed locations.
    virtual layout::Layout commandLayout(const layout::Layout& caller) const = 0;
};

} // namespace quenlith::platform::privileged
