#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quenlith::app {

// The parts of an absolute URL as the shell judges it ("scheme://user:password@host:port/path?query#f").
// Text stays as written (percent escapes kept) except `path`, which is decoded.
struct SchemeURLParts {
    std::string scheme;                 // as written
    bool hasAuthority = false;          // "//" followed the scheme
    std::optional<std::string> user;    // present when an "@" ends a user part (even an empty one)
    std::optional<std::string> password;
    std::string host;
    std::optional<std::string> port;    // present when ":" follows the host (even with no digits)
    std::string path;                   // percent-decoded
    std::optional<std::string> query;   // without "?"
    friend bool operator==(const SchemeURLParts&, const SchemeURLParts&) = default;
};

// Splits `url`; none when it has no scheme, holds a space or control character, or a percent escape
// of its path or authority is malformed.
std::optional<SchemeURLParts> splitURL(std::string_view url);

// Percent-decodes `text`; none for a "%" not followed by two hexadecimal digits. "+" stays "+".
std::optional<std::string> percentDecoded(std::string_view text);

// Lowercased ASCII.
std::string asciiLower(std::string_view text);

using QueryMap = std::map<std::string, std::string, std::less<>>;

// The query items of `url`, later names replacing earlier ones, an item without "=" mapped to "".
// Empty when the URL does not split, has no query, or an item does not decode.
QueryMap parseQuery(std::string_view url);

} // namespace quenlith::app
