#pragma once

#include <string>
#include <string_view>

namespace quenlith::app {

// The bare host name of an address as a user types it: white space trimmed, lower case, "http://" put
// in front when no scheme is given, one leading "www." and the dots at either end dropped. The empty
// string when the text has no host.
std::string normalizeDomain(std::string_view text);

} // namespace quenlith::app
