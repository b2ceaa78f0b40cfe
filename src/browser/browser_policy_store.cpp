/*
 * Reduces policy input to one ordered rule list plus a mode word, and answers which rule decides a
 * page URL. The replacing calls filter or build the complete new list first, then swap it in
 * together with its mode under the lock, so a reader sees either the old pair or the new one.
 * Readers get copies, which stay valid after a later swap.
 */
#include "browser/browser_policy_store.hpp"

#include <algorithm>
#include <unordered_set>

#include "browser/browser_url.hpp"
#include "platform/crypto/random.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::browser {
namespace {

// Counts UTF-8 characters by skipping continuation bytes, which have the bit form 10xxxxxx: "é" is
// 0xC3 0xA9 and counts as one.
std::size_t characterCount(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool isKeptRule(const BrowserRule& rule) {
    return !rule.id.empty() && characterCount(rule.host) <= 253 &&
           (rule.action == "allow" || rule.action == "close" || rule.action == "redirect") &&
           BrowserURL::host("https://" + normalizedHost(rule)).has_value();
}

} // namespace

JSONValue toJSON(const BrowserSitePolicySnapshot& s) {
    return JSONValue{{"mode", s.mode}, {"blocklist", s.blocklist}, {"allowlist", s.allowlist}};
}

std::vector<BrowserRule> BrowserPolicyStore::snapshot() const {
    platform::locks::LockGuard guard(lock_);
    return rules_;
}

neighbours::BrowserSessionSitePolicy BrowserPolicyStore::sessionSnapshot() const {
    platform::locks::LockGuard guard(lock_);
    return {mode_, rules_};
}

BrowserSitePolicySnapshot BrowserPolicyStore::sitePolicySnapshot() const {
    platform::locks::LockGuard guard(lock_);
    std::vector<std::string> hosts;
    hosts.reserve(rules_.size());
    for (const auto& rule : rules_) {
        hosts.push_back(normalizedHost(rule));
    }
    BrowserSitePolicySnapshot out;
    out.mode = mode_;
    // A mode word stored by replaceAccepted that is neither of these two leaves both lists empty.
    if (mode_ == "blocklist") {
        out.blocklist = std::move(hosts);
    } else if (mode_ == "allowlist") {
        out.allowlist = std::move(hosts);
    }
    return out;
}

void BrowserPolicyStore::replace(const std::vector<BrowserRule>& rules) {
    std::vector<BrowserRule> kept;
    std::copy_if(rules.begin(), rules.end(), std::back_inserter(kept), isKeptRule);
    // The mode follows the kept rules, so an "allow" rule dropped by the filter does not turn the
    // store into an allowlist. This has to be read before kept is moved away.
    const bool allows = std::any_of(kept.begin(), kept.end(), [](const BrowserRule& r) { return r.action == "allow"; });
    platform::locks::LockGuard guard(lock_);
    rules_ = std::move(kept);
    mode_ = allows ? "allowlist" : "blocklist";
}

void BrowserPolicyStore::replaceSitePolicy(std::string_view mode, const std::vector<std::string>& blocklist,
                                           const std::vector<std::string>& allowlist) {
    const bool allowlistMode = mode == "allowlist";
    const auto& entries = allowlistMode ? allowlist : blocklist;
    const std::string action = allowlistMode ? "allow" : "redirect";
    std::vector<BrowserRule> rules;
    // Looked up by hash: the work grows with the list, not with its square.
    std::unordered_set<std::string> seen;
    seen.reserve(entries.size());
    for (const auto& entry : entries) {
        const std::string candidate = entry.find("://") != std::string::npos ? entry : "https://" + entry;
        auto host = BrowserURL::host(candidate);
        if (!host || !seen.insert(*host).second) {
            continue;
        }
        rules.push_back(BrowserRule{platform::crypto::randomUUID(), std::move(*host), true, action});
    }
    platform::locks::LockGuard guard(lock_);
    rules_ = std::move(rules);
    mode_ = allowlistMode ? "allowlist" : "blocklist";
}

void BrowserPolicyStore::replaceAccepted(std::string mode, std::vector<BrowserRule> rules) {
    platform::locks::LockGuard guard(lock_);
    mode_ = std::move(mode);
    rules_ = std::move(rules);
}

std::optional<BrowserRule> BrowserPolicyStore::matching(std::string_view url) const {
    platform::locks::LockGuard guard(lock_);
    for (const auto& rule : rules_) {
        if (BrowserURL::matches(rule, url)) {
            return rule;
        }
    }
    // Reached when no rule covers the URL, so an allowlist without rules gives this block for
    // whatever URL is asked.
    if (mode_ == "allowlist") {
        return BrowserRule{std::string(implicitAllowlistBlockID), BrowserURL::host(url).value_or("invalid.local"),
                           false, "redirect"};
    }
    return std::nullopt;
}

} // namespace quenlith::browser
