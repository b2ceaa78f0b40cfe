/*
 * Reduces typed address text to a bare host by letting the URI parser find the host, then trimming
 * the result.
 */
#include "app_backend/domain_name.hpp"

#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>

#include "platform/text/white_space.hpp"

namespace quenlith::app {

std::string normalizeDomain(std::string_view text) {
    std::string address(platform::text::trimWhiteSpace(text));
    std::transform(address.begin(), address.end(), address.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (address.empty()) {
        return "";
    }
    // Without a scheme "example.com/a" would parse as a relative path and have no host.
    if (address.find("://") == std::string::npos) {
        address.insert(0, "http://");
    }

    UriUriA uri;
    const char* errorPosition = nullptr;
    if (uriParseSingleUriExA(&uri, address.data(), address.data() + address.size(), &errorPosition) != URI_SUCCESS) {
        return "";
    }
    std::string host;
    if (uri.hostText.first != nullptr && uri.hostText.afterLast != nullptr) {
        host.assign(uri.hostText.first, uri.hostText.afterLast);
    }
    // The host was copied out above, so nothing refers to the parsed URI after this.
    uriFreeUriMembersA(&uri);
    if (host.starts_with("www.")) {
        host.erase(0, 4);
    }
    const auto first = host.find_first_not_of('.');
    if (first == std::string::npos) {
        return "";
    }
    // For ".example.com." first is 1 and the last non-dot is 11, so 11 characters remain:
    // "example.com".
    return host.substr(first, host.find_last_not_of('.') - first + 1);
}

} // namespace quenlith::app
