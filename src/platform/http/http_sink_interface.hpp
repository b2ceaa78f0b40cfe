#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlith::platform::http {

// What a response said before its body: its status and the headers a resumed transfer is checked by.
struct ResponseHead {
    long status = 0;
    std::optional<std::string> entityTag;         // the ETag header's value as sent
    std::optional<std::uint64_t> rangeFirst;      // the first byte its Content-Range names
    friend bool operator==(const ResponseHead&, const ResponseHead&) = default;
};

// Where the body of a response goes, piece by piece as it arrives. A sink that answers false ends
// the transfer.
class Sink {
public:
    virtual ~Sink() = default;
    // Once, before the first byte of the final response's body: false refuses that body, and the
    // transfer ends without a byte of it written.
    virtual bool begin(const ResponseHead&) { return true; }
    virtual bool write(std::string_view bytes) = 0;
};

} // namespace quenlith::platform::http
