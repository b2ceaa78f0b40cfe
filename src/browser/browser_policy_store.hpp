#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser_json.hpp"
#include "browser/browser_rule_coding.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::browser {

// The site policy as the web interface shows it: the rules' hosts under the mode's list.
struct BrowserSitePolicySnapshot {
    std::string mode;
    std::vector<std::string> blocklist;
    std::vector<std::string> allowlist;
    friend bool operator==(const BrowserSitePolicySnapshot&, const BrowserSitePolicySnapshot&) = default;
};
// {"mode", "blocklist", "allowlist"}.
JSONValue toJSON(const BrowserSitePolicySnapshot& snapshot);

// One site policy under its own lock: which rule applies to a page URL. Rules and mode are always
// read and written together. Validation and building happen outside the lock.
class BrowserPolicyStore {
public:
    static constexpr std::string_view implicitAllowlistBlockID = "implicit-allowlist-block";

    BrowserPolicyStore() = default;
    BrowserPolicyStore(const BrowserPolicyStore&) = delete;
    BrowserPolicyStore& operator=(const BrowserPolicyStore&) = delete;

    std::vector<BrowserRule> snapshot() const;
    neighbours::BrowserSessionSitePolicy sessionSnapshot() const;
    BrowserSitePolicySnapshot sitePolicySnapshot() const;

    // Keeps, in order and unchanged, the rules with an id, a host of at most 253 characters that forms
    // an https URL, and the action "allow", "close" or "redirect"; the mode is "allowlist" when one
    // kept rule allows, else "blocklist".
    void replace(const std::vector<BrowserRule>& rules);
    // One rule per distinct host of the mode's list (subdomains included, action "allow" for an
    // allowlist, "redirect" otherwise); any mode word but "allowlist" is "blocklist".
    void replaceSitePolicy(std::string_view mode, const std::vector<std::string>& blocklist,
                           const std::vector<std::string>& allowlist);
    // The daemon's accepted policy, stored as it is.
    void replaceAccepted(std::string mode, std::vector<BrowserRule> rules);

    // The first rule that covers the URL; with none in allowlist mode the implicit block (carrying
    // the URL's host, or "invalid.local" for an unusable URL); otherwise none.
    std::optional<BrowserRule> matching(std::string_view url) const;

private:
    mutable platform::locks::CheckedMutex lock_;
    std::vector<BrowserRule> rules_;
    std::string mode_ = "blocklist";
};

} // namespace quenlith::browser
