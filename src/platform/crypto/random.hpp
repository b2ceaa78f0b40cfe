#pragma once

#include <cstddef>
#include <string>

namespace quenlith::platform::crypto {

// Bytes from the system's cryptographic random source; aborts the process if none is available.
std::string randomBytes(std::size_t count);

// A random (version 4) UUID as 36 lowercase characters, the system's canonical identifier text.
std::string randomUUID();

} // namespace quenlith::platform::crypto
