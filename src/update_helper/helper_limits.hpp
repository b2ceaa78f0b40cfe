#pragma once

#include <chrono>

namespace quenlith::update_helper {

// Every wait of the helper, with its production value; tests shorten them.
struct HelperLimits {
    using ms = std::chrono::milliseconds;
    ms codeTool{180000};     // ditto, codesign, spctl --type execute, stapler
    ms packageTool{60000};   // pkgutil --check-signature, spctl --type install
    ms expandTool{120000};   // pkgutil --expand-full
    ms installer{900000};    // open -W with the protection package
    ms relaunch{20000};      // open with the new application
    ms daemonCall{10000};    // each daemon call, the hello included
    // A connection to the daemon until its greeting: an idle daemon ends itself, and the service manager
    // may hold the next start of a daemon that crashed back for its 10 s throttle interval.
    ms daemonConnect{30000};
    ms daemonBusy{60000};    // a daemon that answers "busy" (or a cancel it leaves unanswered) is asked again
    ms parentExit{180000};   // the application quitting after "READY"
    ms parentPoll{100};      // how often the parent is looked at meanwhile
    ms terminateGrace{5000}; // from SIGTERM to SIGKILL for a tool past its limit
    friend bool operator==(const HelperLimits&, const HelperLimits&) = default;
};

} // namespace quenlith::update_helper
