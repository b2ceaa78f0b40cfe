#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quenlith::neighbours {

// One site rule as the browser side keeps it: which host it covers and what happens to its pages.
// Stored as given; the browser protection validates rules where it takes them in.
struct BrowserRule {
    std::string id;     // a UUID in text form, optionally prefixed "site-", when the rule is to reach the daemon
    std::string host;   // as entered
    bool includeSubdomains = false;
    std::string action; // "allow", "redirect" or "close"

    // The identifier the rule is sent to the daemon under: `id` without an optional leading "site-",
    // when the rest is a 36-character UUID (either case), printed in lowercase. No value otherwise.
    std::optional<std::string> policyIdentifier() const;

    friend bool operator==(const BrowserRule&, const BrowserRule&) = default;
};

// A site policy's mode word ("allowlist" or "blocklist") and its rules in stored order, read together:
// what a session starts with.
struct BrowserSessionSitePolicy {
    std::string mode;
    std::vector<BrowserRule> rules;
    friend bool operator==(const BrowserSessionSitePolicy&, const BrowserSessionSitePolicy&) = default;
};

} // namespace quenlith::neighbours
