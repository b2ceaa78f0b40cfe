/*
 * Matches one observed process against a list of browser identities, by bundle identifier and
 * designated requirement together.
 */
#include "policyd/session_runtime/policy_running_browser.hpp"

#include <algorithm>

namespace quenlith::policyd {

bool isRunningBrowser(const policy::PolicyProcessObservation& process,
                      const std::vector<policy::PolicyBrowserIdentity>& browsers) {
    if (!process.isApplicationRoot || !process.bundleIdentifier) {
        return false;
    }
    // Both halves must match within one entry; an empty list matches nothing.
    return std::any_of(browsers.begin(), browsers.end(), [&](const policy::PolicyBrowserIdentity& browser) {
        return browser.bundleIdentifier == *process.bundleIdentifier &&
               process.satisfiedDesignatedRequirements.contains(browser.designatedRequirement);
    });
}

} // namespace quenlith::policyd
