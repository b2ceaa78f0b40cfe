#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

    // The major types of CBOR heads that the archive's values use.
    enum Major : int { kUnsigned = 0, kNegative = 1, kBytes = 2, kText = 3, kArray = 4, kMap = 5 };
    // The major type (0 to 7) of the next item's head; -1 at the end of the input.
    int nextMajor() const { return at_ == end_ ? -1 : *at_ >> 5; }

    // Reads the next item into `out`, replacing what it held; false (with the reason kept) when the
    // bytes are not an archive value. `depth` counts the arrays and maps around the item.
    bool readValue(json::Value& out, std::size_t depth = 0);
    // The same for an item that must be a text, or an integer.
    bool readText(std::string& out);
    bool readInteger(std::int64_t& out);

    // Reads the next item, which must be a map at the top of the input: `entry(key)` is called with
    // each key (a text of valid UTF-8) and reads its value with one of the reads above at depth 1, or
    // answers false to refuse the map.
    template <class Entry>
    bool readMap(Entry&& entry) {
        if (at_ == end_) {
            return refuse("unexpected end of input");
        }
        const std::uint8_t head = *at_++;
        if ((head >> 5) != kMap) {
            return refuse("not a map");
        }
        return entries(head & 31, 0, [&entry](std::string& key) { return entry(std::string_view(key)); });
    }

    // Refuses what follows the item read.
    bool expectEnd();

    // "malformed archive: " and the reason of the refusal, with the offset where it was met.
    std::string errorMessage() const;

private:
    bool refuse(const char* reason);
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_); }
    bool argument(std::uint8_t info, std::uint64_t& value);
    bool integer(std::uint8_t head, std::int64_t& out);
    bool text(std::uint8_t info, std::string& out);
    bool validText(std::uint8_t info, std::string& out);
    bool byteString(std::uint8_t info, json::Value& out);
    template <class Container>
    bool chunks(std::uint8_t major, Container& out);
    bool array(std::uint8_t info, json::Value& out, std::size_t depth);
    bool mapKey(bool indefinite, std::string& key, bool& ended);
    bool mapCount(std::uint8_t info, std::size_t depth, std::uint64_t& count);

    // The entries of a map whose head's additional information is `info`, at `depth`: each key read
    // into a text of valid UTF-8, then `entry(key)` reads its value (and may take the key's text).
    template <class Entry>
    bool entries(std::uint8_t info, std::size_t depth, Entry&& entry) {
        std::uint64_t count = 0;
        if (!mapCount(info, depth, count)) {
            return false;
        }
        const bool indefinite = count == kIndefiniteCount;
        std::string key;
        for (std::uint64_t i = 0; indefinite || i < count; ++i) {
            bool ended = false;
            if (!mapKey(indefinite, key, ended)) {
                return false;
            }
            if (ended) {
                return true;
            }
            if (!entry(key)) {
                return false;
            }
        }
        return true;
    }

    // An array or map head with a count of 2^64-1 reads as an indefinite length (closed by a break
    // byte): the reader before this one read it so, and what it accepted is still accepted.
    static constexpr std::uint64_t kIndefiniteCount = ~std::uint64_t{0};

    const std::uint8_t* begin_;
    const std::uint8_t* at_;
    const std::uint8_t* end_;
    const char* reason_ = nullptr;
    std::size_t failedAt_ = 0;
};

} // namespace quenlith::platform::xpc::detail
