#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "browser/browser_rule_coding.hpp"

namespace quenlith::browser {

// The single canonical form of a page URL, through which every stored or compared page URL passes.
// Pure functions, safe on any thread.
struct BrowserURL {
    // Longest canonical URL accepted, in characters (the canonical form is ASCII).
    static constexpr std::size_t maxCanonicalLength = 8192;

    // The text trimmed of white space, parsed strictly by RFC 3986 (a raw space or a non-ASCII
    // character is no URL), an "http" or "https" scheme, a host that is not empty once its leading and
    // trailing dots are gone, no user or password; printed with the scheme and host in lower case and
    // without those dots, without the scheme's default port and without the fragment. Path and query
    // stay exactly as written. None when any of that fails or the result is longer than 8192.
    static std::optional<std::string> canonical(std::string_view url);

    // The host of the canonical URL (lower case, no leading or trailing dots; an IP literal keeps its
    // brackets), or none.
    static std::optional<std::string> host(std::string_view url);

    // Whether the rule covers the URL: the URL's host equals the rule's normalised host, or the rule
    // includes subdomains and the host ends with "." followed by it. A rule whose normalised host is
    // empty never matches.
    static bool matches(const BrowserRule& rule, std::string_view url);
};

} // namespace quenlith::browser
