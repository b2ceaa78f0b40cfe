/*
 * Reduces a site rule's host to its comparison form and converts rules to and from JSON, where the
 * host keeps its stored spelling.
 */
#include "browser/browser_rule_coding.hpp"

namespace quenlith::browser {

std::string normalizedHost(const BrowserRule& rule) {
    std::string host = rule.host;
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    // An empty host or one made only of dots yields an empty string.
    const auto first = host.find_first_not_of('.');
    if (first == std::string::npos) {
        return {};
    }
    // Inner dots stay: "..Example.COM." has its first kept character at 2 and its last at 12,
    // leaving the 11 characters "example.com".
    return host.substr(first, host.find_last_not_of('.') - first + 1);
}

JSONValue toJSON(const BrowserRule& rule) {
    return JSONValue{
        {"id", rule.id}, {"host", rule.host}, {"includeSubdomains", rule.includeSubdomains}, {"action", rule.action}};
}

template <>
std::optional<BrowserRule> fromJSON(const JSONValue& value) {
    detail::FieldReader in(value);
    BrowserRule rule;
    rule.id = in.requiredString("id");
    rule.host = in.requiredString("host");
    rule.includeSubdomains = in.requiredBool("includeSubdomains");
    rule.action = in.requiredString("action");
    return in.failed() ? std::nullopt : std::optional(std::move(rule));
}

} // namespace quenlith::browser
