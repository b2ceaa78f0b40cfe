#include "platform/xpc/cbor_reader.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/json/utf8.hpp"
#include "platform/xpc/archive.hpp"

namespace quenlith::platform::xpc::detail {
namespace {

using Value = json::Value;

constexpr std::uint8_t kBreak = 0xff;
constexpr std::uint8_t kIndefinite = 31; // the additional information of an indefinite length
constexpr std::uint64_t kLargestInteger = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Room reserved ahead for an array's items: a count the input could hold is no proof that it does,
// and nested arrays that each claim the rest of the input must not each reserve for all of it.
constexpr std::uint64_t kReservedItems = 64;

} // namespace

bool CBORReader::refuse(const char* reason) {
    if (reason_ == nullptr) {
        reason_ = reason;
        failedAt_ = static_cast<std::size_t>(at_ - begin_);
    }
    return false;
}

std::string CBORReader::errorMessage() const {
    return std::string("malformed archive: ") + (reason_ != nullptr ? reason_ : "not CBOR") + " (at byte " +
           std::to_string(failedAt_) + ")";
}

bool CBORReader::expectEnd() {
    return at_ == end_ || refuse("bytes after the value");
}

// The argument of a head: the additional information itself below 24, else the 1, 2, 4 or 8
// big-endian bytes that follow (any of them, even where a shorter form would do).
bool CBORReader::argument(std::uint8_t info, std::uint64_t& value) {
    if (info < 24) {
        value = info;
        return true;
    }
    if (info > 27) {
        return refuse("head of reserved length");
    }
    const std::size_t size = std::size_t{1} << (info - 24);
    if (remaining() < size) {
        return refuse("unexpected end of input");
    }
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < size; ++i) {
        n = (n << 8) | at_[i];
    }
    at_ += size;
    value = n;
    return true;
}

bool CBORReader::integer(std::uint8_t head, std::int64_t& out) {
    std::uint64_t n = 0;
    if (!argument(head & 31, n)) {
        return false;
    }
    if (n > kLargestInteger) {
        return refuse("integer outside signed 64 bits");
    }
    const auto magnitude = static_cast<std::int64_t>(n);
    out = (head >> 5) == kUnsigned ? magnitude : -1 - magnitude;
    return true;
}

// The chunks of an indefinite string, up to its break byte. Each chunk is a string of the same kind;
// a chunk that is itself indefinite (which the reader before this one took) only opens one more level
// to be closed, counted here rather than recursed into, so no nesting of them reaches the stack.
template <class Container>
bool CBORReader::chunks(std::uint8_t major, Container& out) {
    std::size_t open = 1;
    while (open > 0) {
        if (at_ == end_) {
            return refuse("unexpected end of input");
        }
        const std::uint8_t head = *at_++;
        if (head == kBreak) {
            --open;
            continue;
        }
        if ((head >> 5) != major) {
            return refuse("chunk of another kind in an indefinite string");
        }
        if ((head & 31) == kIndefinite) {
            ++open;
            continue;
        }
        std::uint64_t length = 0;
        if (!argument(head & 31, length)) {
            return false;
        }
        if (length > remaining()) {
            return refuse("string longer than the input");
        }
        out.insert(out.end(), at_, at_ + length);
        at_ += length;
    }
    return true;
}

// The bytes of a text (not yet checked as UTF-8), replacing what `out` held.
bool CBORReader::text(std::uint8_t info, std::string& out) {
    out.clear();
    if (info == kIndefinite) {
        return chunks(kText, out);
    }
    std::uint64_t length = 0;
    if (!argument(info, length)) {
        return false;
    }
    if (length > remaining()) {
        return refuse("string longer than the input");
    }
    out.assign(reinterpret_cast<const char*>(at_), length);
    at_ += length;
    return true;
}

bool CBORReader::validText(std::uint8_t info, std::string& out) {
    return text(info, out) && (json::isValidUTF8(out) || refuse("text is not valid UTF-8"));
}

bool CBORReader::byteString(std::uint8_t info, Value& out) {
    std::vector<std::uint8_t> bytes;
    if (info == kIndefinite) {
        if (!chunks(kBytes, bytes)) {
            return false;
        }
    } else {
        std::uint64_t length = 0;
        if (!argument(info, length)) {
            return false;
        }
        if (length > remaining()) {
            return refuse("string longer than the input");
        }
        bytes.assign(at_, at_ + length);
        at_ += length;
    }
    out = Value::binary(std::move(bytes));
    return true;
}

bool CBORReader::array(std::uint8_t info, Value& out, std::size_t depth) {
    std::uint64_t count = kIndefiniteCount;
    if (info != kIndefinite && !argument(info, count)) {
        return false;
    }
    if (depth >= kMaximumNestingDepth) {
        return refuse("nesting too deep");
    }
    out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    if (count == kIndefiniteCount) {
        for (;;) {
            if (at_ == end_) {
                return refuse("unexpected end of input");
            }
            if (*at_ == kBreak) {
                ++at_;
                return true;
            }
            if (!readValue(items.emplace_back(), depth + 1)) {
                return false;
            }
        }
    }
    // Every item takes a byte at least.
    if (count > remaining()) {
        return refuse("array longer than the input");
    }
    items.reserve(std::min(count, kReservedItems));
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!readValue(items.emplace_back(), depth + 1)) {
            return false;
        }
    }
    return true;
}

// The count of a map's entries (kIndefiniteCount for an indefinite map), checked against the
// nesting bound and the bytes left.
bool CBORReader::mapCount(std::uint8_t info, std::size_t depth, std::uint64_t& count) {
    count = kIndefiniteCount;
    if (info != kIndefinite && !argument(info, count)) {
        return false;
    }
    if (depth >= kMaximumNestingDepth) {
        return refuse("nesting too deep");
    }
    // Every entry takes two bytes at least.
    if (count != kIndefiniteCount && count > remaining() / 2) {
        return refuse("map longer than the input");
    }
    return true;
}

// The next key of a map, a text of valid UTF-8; or, in an indefinite map, its break byte (`ended`).
bool CBORReader::mapKey(bool indefinite, std::string& key, bool& ended) {
    if (at_ == end_) {
        return refuse("unexpected end of input");
    }
    const std::uint8_t head = *at_++;
    if (indefinite && head == kBreak) {
        ended = true;
        return true;
    }
    if ((head >> 5) != kText) {
        return refuse("map key is not a text");
    }
    if (!text(head & 31, key)) {
        return false;
    }
    return json::isValidUTF8(key) || refuse("map key is not valid UTF-8");
}

bool CBORReader::readText(std::string& out) {
    if (at_ == end_) {
        return refuse("unexpected end of input");
    }
    const std::uint8_t head = *at_++;
    if ((head >> 5) != kText) {
        return refuse("not a text");
    }
    return validText(head & 31, out);
}

bool CBORReader::readInteger(std::int64_t& out) {
    if (at_ == end_) {
        return refuse("unexpected end of input");
    }
    const std::uint8_t head = *at_++;
    if ((head >> 5) != kUnsigned && (head >> 5) != kNegative) {
        return refuse("not an integer");
    }
    return integer(head, out);
}

bool CBORReader::readValue(Value& out, std::size_t depth) {
    if (at_ == end_) {
        return refuse("unexpected end of input");
    }
    const std::uint8_t head = *at_++;
    const std::uint8_t info = head & 31;
    switch (head >> 5) {
    case kUnsigned:
    case kNegative: {
        std::int64_t number = 0;
        if (!integer(head, number)) {
            return false;
        }
        out = number;
        return true;
    }
    case kBytes:
        return byteString(info, out);
    case kText: {
        std::string text;
        if (!validText(info, text)) {
            return false;
        }
        out = std::move(text);
        return true;
    }
    case kArray:
        return array(info, out, depth);
    case kMap: {
        out = Value::object();
        auto& object = out.get_ref<Value::object_t&>();
        // A repeated key's later value replaces the earlier one. Keys mostly arrive in order (as the
        // archive writes them), so each goes in at the end.
        return entries(info, depth, [&](std::string& key) {
            return readValue(object.try_emplace(object.end(), std::move(key))->second, depth + 1);
        });
    }
    case 6:
        return refuse("tag");
    default:
        break;
    }
    // Major type 7: the simple values and floating numbers.
    switch (info) {
    case 20:
        out = false;
        return true;
    case 21:
        out = true;
        return true;
    case 22:
        out = nullptr;
        return true;
    case 25: // half, single and double precision
    case 26:
    case 27:
        return refuse("floating number");
    case kIndefinite:
        return refuse("break byte out of place");
    default:
        return refuse("undefined or simple value");
    }
}

} // namespace quenlith::platform::xpc::detail
