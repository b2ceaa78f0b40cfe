#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlith::platform::display {

// A credential of the X protocol: the method's name ("MIT-MAGIC-COOKIE-1") and its secret.
struct XCredential {
    std::string name;
    std::string data;
    friend bool operator==(const XCredential&, const XCredential&) = default;
};

// The MIT-MAGIC-COOKIE-1 credential for display number `display` in the bytes of an authority file (a
// list of entries: family, address, display number, method name and data, each field with a 16-bit
// big-endian length). An entry with an empty display number serves every display. At most 1024
// entries are read; none when the bytes end inside an entry or hold no such credential.
std::optional<XCredential> credentialForDisplay(std::string_view file, unsigned display);

} // namespace quenlith::platform::display
