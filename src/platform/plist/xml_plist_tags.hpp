#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/plist/plist_limits.hpp"

namespace quenlith::platform::plist {

// Looks at the markup of an XML property list byte by byte before the XML reader does, and refuses what
// would let the reader's own work grow faster than the bytes: a start tag that carries attributes
// (only <plist> may, its version above all), a tag longer than `limits.maximumTagBytes`, and a document
// type with an internal subset (no property list declares anything). The reader checks an element's
// attributes for repeats pair by pair, so one tag of 90,000 attributes costs it tens of seconds; here
// every byte is looked at a bounded number of times. Comments, processing instructions and CDATA
// sections are skipped as the reader skips them, so markup written inside them is not taken for a tag;
// more of them than `limits.maximumAsides` are refused, as the reader keeps a node for each.
// The bytes are taken as UTF-8, as the reader is told to take them; markup this does not know (an
// unclosed comment, "<!" that opens nothing XML has) is refused as not well-formed.
std::expected<void, std::string> checkXmlPlistTags(std::string_view bytes, const PlistLimits& limits);

} // namespace quenlith::platform::plist
