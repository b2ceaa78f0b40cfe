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
    ms parentExit{180000};   // the application quitting after "READY"
    ms parentPoll{100};      // how often the parent is looked at meanwhile
    ms terminateGrace{5000}; // from SIGTERM to SIGKILL for a tool past its limit
    friend bool operator==(const HelperLimits&, const HelperLimits&) = default;
};

} // namespace quenlith::update_helper
