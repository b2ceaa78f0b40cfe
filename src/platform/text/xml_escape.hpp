#pragma once

#include <string>
#include <string_view>

namespace quenlith::platform::text {

// Appends `text` to `out` with &, <, > and " written as their XML entities, so that it stands for
// itself in XML content and in a double-quoted attribute value alike.
void appendXmlEscaped(std::string& out, std::string_view text);

} // namespace quenlith::platform::text
