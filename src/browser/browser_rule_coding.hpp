#pragma once

#include <string>

#include "browser/browser_json.hpp"
#include "neighbours/browser_rule.hpp"

namespace quenlith::browser {

// The site rule value is shared with the daemon client, which sends rules to the daemon.
using BrowserRule = neighbours::BrowserRule;

// The rule's host as rules compare it: lowercased, without leading or trailing dots.
std::string normalizedHost(const BrowserRule& rule);

// {"id", "host", "includeSubdomains", "action"}, all four always written and required.
JSONValue toJSON(const BrowserRule& rule);
template <> std::optional<BrowserRule> fromJSON(const JSONValue& value);

} // namespace quenlith::browser
