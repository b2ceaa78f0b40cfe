#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/json/value.hpp"

namespace quenlith::platform::xpc::detail {

// The archive's CBOR reader: one recursive descent over a peer's bytes that builds each value where
// it goes. It reads what the archive's values are made of (integers that fit signed 64 bits, texts of
// valid UTF-8, byte strings, booleans, null, arrays, maps with text keys), in definite and indefinite
// lengths, and refuses everything else: floating numbers, tags, undefined and simple values, break
// bytes out of place, heads of reserved length, anything past the input's end. Nesting deeper than
// kMaximumNestingDepth is refused before the reader descends; a declared length is checked against
// the bytes left before anything is allocated for it; indefinite strings nested in each other are
// read in a loop, never by recursion. A map that repeats a key keeps the last value. Nothing throws on
// bad input (only std::bad_alloc may).
class CBORReader {
public:
    explicit CBORReader(std::span<const std::uint8_t> bytes)
        : begin_(bytes.data()), at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    // Reads the next item into `out`, replacing what it held; false (with the reason kept) when the
    // bytes are not an archive value. `depth` counts the arrays and maps around the item.
    bool readValue(json::Value& out, std::size_t depth = 0);

    // Refuses what follows the item read.
    bool expectEnd();

    // "malformed archive: " and the reason of the refusal, with the offset where it was met.
    std::string errorMessage() const;

private:
    bool refuse(const char* reason);
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_); }
    bool argument(std::uint8_t info, std::uint64_t& value);
    bool integer(std::uint8_t head, json::Value& out);
    bool text(std::uint8_t info, std::string& out);
    bool byteString(std::uint8_t info, json::Value& out);
    template <class Container>
    bool chunks(std::uint8_t major, Container& out);
    bool array(std::uint8_t info, json::Value& out, std::size_t depth);
    template <class Slot>
    bool entries(std::uint8_t info, std::size_t depth, Slot&& slot);

    const std::uint8_t* begin_;
    const std::uint8_t* at_;
    const std::uint8_t* end_;
    const char* reason_ = nullptr;
    std::size_t failedAt_ = 0;
};

} // namespace quenlith::platform::xpc::detail
