#pragma once

#include <string>
#include <vector>

#include "platform/codesign/code_information.hpp"

namespace quenlith::tools::codesign {

// The lines `codesign -d` prints for signed code, in the platform tool's "Key=value" form:
// "Executable=" always; with any verbosity also "Identifier=", "Format=", "CDHash=", one "Authority="
// per certificate (leaf first), "Timestamp=", "Info.plist entries=" and "TeamIdentifier=".
std::vector<std::string> displayLines(const platform::codesign::CodeInformation& code, int verbosity);

} // namespace quenlith::tools::codesign
