#include "platform/plist/xml_plist_tags.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quenlith::platform::plist {
namespace {

constexpr std::string_view kNotWellFormed = "it is not well-formed XML";

bool xmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An element name worth repeating in a message: short plain ASCII letters, as every property-list
// element's is. Anything else is not echoed back.
bool printableName(std::string_view name) {
    return !name.empty() && name.size() <= 16 &&
           std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

std::string tooLong(const PlistLimits& limits) {
    return fmt::format("it holds a tag longer than {} bytes", limits.maximumTagBytes);
}

// The end of the markup that opens at `at` with `open` and closes with `close`: the position after
// `close`, or none when it never closes.
std::size_t skipPast(std::string_view bytes, std::size_t at, std::string_view open, std::string_view close) {
    const auto end = bytes.find(close, at + open.size());
    return end == std::string_view::npos ? std::string_view::npos : end + close.size();
}

} // namespace

std::expected<void, std::string> checkXmlPlistTags(std::string_view bytes, const PlistLimits& limits) {
    std::size_t at = 0;
    std::size_t asides = 0;
    // Counts one more aside; false once there are more than the limits take.
    const auto aside = [&] { return ++asides <= limits.maximumAsides; };
    while ((at = bytes.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = bytes.substr(at);
        // Markup whose content is no tag: skipped whole, each byte once.
        std::size_t next = std::string_view::npos;
        const bool comment = rest.starts_with("<!--");
        const bool section = !comment && rest.starts_with("<![CDATA[");
        const bool instruction = !comment && !section && rest.starts_with("<?");
        if ((comment || section || instruction) && !aside()) {
            return std::unexpected(fmt::format(
                "it holds more than {} comments, processing instructions and CDATA sections", limits.maximumAsides));
        }
        if (comment) {
            next = skipPast(bytes, at, "<!--", "-->");
        } else if (section) {
            next = skipPast(bytes, at, "<![CDATA[", "]]>");
        } else if (instruction) {
            next = skipPast(bytes, at, "<?", "?>");
        } else if (rest.starts_with("<!DOCTYPE")) {
            // Its public and system names may hold ">" inside quotes; an internal subset is refused.
            char quote = 0;
            for (std::size_t i = 9; i < rest.size(); ++i) {
                const char c = rest[i];
                if (quote != 0) {
                    quote = c == quote ? 0 : quote;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    return std::unexpected("its document type declares entities or other definitions");
                } else if (c == '>') {
                    next = at + i + 1;
                    break;
                }
            }
        } else if (rest.starts_with("<!")) {
            return std::unexpected(std::string(kNotWellFormed));
        } else {
            // A start or an end tag: looked at only as far as the longest tag allowed.
            const std::string_view tag = rest.substr(0, limits.maximumTagBytes);
            const bool end = tag.starts_with("</");
            std::size_t i = end ? 2 : 1;
            while (i < tag.size() && !xmlSpace(tag[i]) && tag[i] != '/' && tag[i] != '>') {
                ++i;
            }
            const std::string_view name = tag.substr(end ? 2 : 1, i - (end ? 2 : 1));
            if (!end && name == "plist") {
                // Its attributes (a version) may hold ">" inside quotes.
                char quote = 0;
                for (; i < tag.size(); ++i) {
                    if (quote != 0) {
                        quote = tag[i] == quote ? 0 : quote;
                    } else if (tag[i] == '"' || tag[i] == '\'') {
                        quote = tag[i];
                    } else if (tag[i] == '>') {
                        break;
                    }
                }
            } else {
                while (i < tag.size() && xmlSpace(tag[i])) {
                    ++i;
                }
                if (!end && i < tag.size() && tag[i] == '/') {
                    ++i;
                }
                if (i < tag.size() && tag[i] != '>') {
                    if (end) {
                        return std::unexpected(std::string(kNotWellFormed));
                    }
                    return std::unexpected(printableName(name)
                                               ? fmt::format("the element <{}> carries attributes, which only "
                                                             "<plist> may",
                                                             name)
                                               : std::string("an element carries attributes, which only <plist> may"));
                }
            }
            if (i >= tag.size()) {
                return std::unexpected(tag.size() < limits.maximumTagBytes ? std::string(kNotWellFormed)
                                                                            : tooLong(limits));
            }
            next = at + i + 1;
        }
        if (next == std::string_view::npos) {
            return std::unexpected(std::string(kNotWellFormed));
        }
        at = next;
    }
    return {};
}

} // namespace quenlith::platform::plist
