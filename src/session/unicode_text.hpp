#pragma once

#include <string>
#include <string_view>

namespace quenlith::session {

// Whether the two texts are equal ignoring letter case (full Unicode case folding).
bool equalIgnoringCase(std::string_view a, std::string_view b);

// Whether the two texts are canonically equivalent (equal once both are in NFD).
bool canonicallyEquivalent(std::string_view a, std::string_view b);

} // namespace quenlith::session
