/*
 * Renders a code object's raw code directory hash as lowercase hexadecimal text.
 */
#include "platform/codesign/code_information.hpp"

#include "platform/crypto/hex.hpp"

namespace quenlith::platform::codesign {

std::string CodeInformation::cdhashHex() const { return crypto::hexLower(cdhash); }

} // namespace quenlith::platform::codesign
