/*
 * Escapes text for XML in a single pass, so the "&" of an entity just written is not escaped
 * again. Apostrophes pass unchanged, so single-quoted attributes are not covered.
 */
#include "platform/text/xml_escape.hpp"

namespace quenlith::platform::text {

void appendXmlEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
}

} // namespace quenlith::platform::text
