#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/plist/plist_limits.hpp"

namespace quenlith::platform::plist {

// Reads an XML property list with libxml2's pull reader, which never recurses, and writes it again in
// the plain form a property-list reader cannot take two ways: the property-list elements alone, each
// as it was opened and closed, text only inside the text values and escaped there, without
// declarations, document type, comments, processing instructions, CDATA markers or attributes. Refuses,
// as soon as the reader meets it: what is not well-formed XML, any other element, an element with a
// namespace, an element inside a text value, text beside the values of a dictionary or an array, an
// entity reference, a document type that declares anything, and a tree beyond `limits` (depth, values,
// text bytes). Before the reader sees them, the bytes pass checkXmlPlistTags (no attributes but
// <plist>'s, bounded tags, no internal document type), and they are read as UTF-8 whatever they
// declare. Does not check the size against the limit.
std::expected<std::string, std::string> normalisedXmlPlist(std::string_view bytes, const PlistLimits& limits);

} // namespace quenlith::platform::plist
