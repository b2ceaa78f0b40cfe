/*
 * Walks a binary property list depth first over a stack of its own, measuring the tree that
 * copying every reference would build without building it. run() settles the trailer first, since
 * later positions and divisions rest on the widths, object count and table offset it has checked.
 * walk() then opens objects through read(), which bounds each one, and folds finished subtrees
 * into their parents through add(). Totals of a finished object stay in state_, so another
 * reference to it as a value needs no second walk.
 */
#include "platform/plist/binary_plist_check.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace quenlith::platform::plist {
namespace {

constexpr std::string_view kMagic = "bplist00";
constexpr std::size_t kTrailerBytes = 32;

// Object kinds by the high half of their marker byte.
constexpr unsigned kSpecial = 0x0;
constexpr unsigned kInteger = 0x1;
constexpr unsigned kReal = 0x2;
constexpr unsigned kDate = 0x3;
constexpr unsigned kData = 0x4;
constexpr unsigned kASCII = 0x5;
constexpr unsigned kUTF16 = 0x6;
constexpr unsigned kUID = 0x8;
constexpr unsigned kArray = 0xA;
constexpr unsigned kSet = 0xC;
constexpr unsigned kDictionary = 0xD;

// Most significant byte first: the bytes 01 02 give 258. Reads `width` bytes unchecked, so the
// caller must bound them, and a width above 8 would shift the leading bytes out.
std::uint64_t bigEndian(const unsigned char* p, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = value << 8 | p[i];
    }
    return value;
}

// Zero must stay out, because run() and read() divide by these widths.
bool integerWidth(std::size_t width) { return (width >= 1 && width <= 4) || width == 8; }

// Compares before adding, because a sum that wrapped round would come out small and slip under the
// limits.
std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// One object as its marker and length describe it.
struct Object {
    bool container = false;
    bool dictionary = false;
    bool text = false;
    std::uint64_t count = 0;      // elements of an array, pairs of a dictionary
    std::size_t references = 0;   // where the references of a container begin
    std::uint64_t bytes = 0;      // text and data bytes of a leaf, as the tree will hold them
};

// Serves a single run(), as a refusal returns with stack_ still filled. It copies neither the
// bytes nor the limits, so both must outlive it.
class Walk {
public:
    Walk(std::string_view bytes, const PlistLimits& limits)
        : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()), limits_(limits) {}

    std::expected<void, std::string> run() {
        // The size is tested first, so that comparing the magic and reading the trailer stay
        // within the bytes. The least that passes is 8 + 32 + 1 = 41.
        if (size_ < kMagic.size() + kTrailerBytes + 1 ||
            std::string_view(reinterpret_cast<const char*>(data_), kMagic.size()) != kMagic) {
            return std::unexpected("not a binary property list");
        }
        const unsigned char* trailer = data_ + size_ - kTrailerBytes;
        offsetWidth_ = trailer[6];
        referenceWidth_ = trailer[7];
        objects_ = bigEndian(trailer + 8, 8);
        const std::uint64_t top = bigEndian(trailer + 16, 8);
        const std::uint64_t table = bigEndian(trailer + 24, 8);
        if (!integerWidth(offsetWidth_) || !integerWidth(referenceWidth_)) {
            return std::unexpected("the trailer names an offset or reference width other than 1, 2, 3, 4 or 8 bytes");
        }
        if (objects_ == 0 || top >= objects_) {
            return std::unexpected("the trailer names no object or a top object past the last");
        }
        // Bounded before state_ is sized by it, so that a huge count in the trailer allocates
        // nothing.
        if (objects_ > limits_.maximumValues) {
            return std::unexpected(fmt::format("it holds more than {} objects", limits_.maximumValues));
        }
        const std::size_t tableRoom = size_ - kTrailerBytes;
        // Dividing the room avoids a product of count and width that could overflow: with the
        // table at 50 and the trailer at 68, 2-byte offsets allow (68 - 50) / 2 = 9 objects. A
        // table at 8 or below would leave no object area.
        if (table <= kMagic.size() || table > tableRoom || objects_ > (tableRoom - table) / offsetWidth_) {
            return std::unexpected("the offset table lies outside the bytes");
        }
        table_ = static_cast<std::size_t>(table);
        state_.assign(static_cast<std::size_t>(objects_), State{});
        return walk(top);
    }

private:
    // What the walk knows of one object. The totals hold only once the phase is `done`; `open`
    // means the object is on stack_, with its tree still being added up.
    struct State {
        enum : std::uint8_t { unseen, open, done } phase = unseen;
        std::size_t height = 0;    // levels of containers below it
        std::uint64_t values = 0;  // values of its tree, itself included
        std::uint64_t bytes = 0;   // text and data bytes of its tree
    };
    struct Frame {
        std::uint64_t index;
        Object object;
        std::uint64_t next = 0; // the reference to follow next
        std::uint64_t values = 1;
        std::uint64_t bytes = 0;
        std::size_t height = 0;
    };

    // Describes object `index`, which must be below objects_, without following its references.
    // Its content must end by table_, so that the offset table and the trailer are never taken for
    // part of it.
    std::expected<Object, std::string> read(std::uint64_t index) const {
        const std::uint64_t offset = bigEndian(data_ + table_ + index * offsetWidth_, offsetWidth_);
        if (offset < kMagic.size() || offset >= table_) {
            return std::unexpected(fmt::format("object {} lies outside the object area", index));
        }
        std::size_t at = static_cast<std::size_t>(offset);
        const unsigned marker = data_[at++];
        const unsigned kind = marker >> 4;
        const unsigned low = marker & 0xF;
        std::uint64_t length = low;
        const bool sized = kind == kData || kind == kASCII || kind == kUTF16 || kind == kArray || kind == kSet ||
                           kind == kDictionary;
        // A low half of 0xF says that an integer with the real length follows: 5F 10 14 is ASCII
        // text of 0x14 = 20 bytes, the length itself being 1 << 0 = 1 byte wide.
        if (sized && low == 0xF) {
            if (at >= table_) {
                return std::unexpected(fmt::format("the length of object {} is cut off", index));
            }
            const unsigned lengthMarker = data_[at++];
            if (lengthMarker >> 4 != kInteger || (lengthMarker & 0xF) > 3) {
                return std::unexpected(fmt::format("the length of object {} is not an integer of 1 to 8 bytes", index));
            }
            const std::size_t width = std::size_t{1} << (lengthMarker & 0xF);
            if (width > table_ - at) {
                return std::unexpected(fmt::format("the length of object {} is cut off", index));
            }
            length = bigEndian(data_ + at, width);
            at += width;
        }
        const std::uint64_t room = table_ - at;
        Object object;
        auto fits = [&](std::uint64_t need) { return need <= room; };
        switch (kind) {
        case kSpecial:
            if (low == 0x8 || low == 0x9) { // false, true
                return object;
            }
            break;
        case kInteger:
            if (low <= 4 && fits(std::uint64_t{1} << low)) {
                return object;
            }
            break;
        case kReal:
            if ((low == 2 || low == 3) && fits(std::uint64_t{1} << low)) {
                return object;
            }
            break;
        case kDate:
            if (low == 3 && fits(8)) {
                return object;
            }
            break;
        case kData:
        case kASCII:
            // Data leaves `text` false, which bars it from being a key, yet its bytes count
            // against the same limit.
            if (fits(length)) {
                object.text = kind == kASCII;
                object.bytes = length;
                return object;
            }
            break;
        case kUTF16:
            if (length <= room / 2) {
                // libplist asserts that its texts hold no NUL, which only UTF-16 can carry in: an
                // assertion that ends the process.
                for (std::uint64_t unit = 0; unit < length; ++unit) {
                    if (data_[at + 2 * unit] == 0 && data_[at + 2 * unit + 1] == 0) {
                        return std::unexpected(fmt::format("object {} is a text holding a NUL character", index));
                    }
                }
                object.text = true;
                object.bytes = length * 3; // each unit at most three bytes of UTF-8
                return object;
            }
            break;
        case kUID:
            if (fits(low + 1)) {
                return object;
            }
            break;
        case kArray:
        case kSet:
        case kDictionary: {
            // A dictionary's length counts pairs, each a key and a value reference: with 2-byte
            // references and 10 bytes left, 10 / 4 allows 2 pairs.
            const std::uint64_t perElement = kind == kDictionary ? 2 * referenceWidth_ : referenceWidth_;
            if (length <= room / perElement) {
                object.container = true;
                object.dictionary = kind == kDictionary;
                object.count = length;
                object.references = at;
                return object;
            }
            break;
        }
        default:
            return std::unexpected(fmt::format("object {} is of no kind a property list holds", index));
        }
        return std::unexpected(fmt::format("object {} is malformed or runs past the object area", index));
    }

    std::expected<void, std::string> tooDeep() const {
        return std::unexpected(fmt::format("it nests deeper than {} levels", limits_.maximumDepth));
    }

    // Adds a finished tree below `parent`, which stands at `depth`.
    std::expected<void, std::string> add(Frame& parent, std::size_t depth, std::uint64_t values, std::uint64_t bytes,
                                         std::size_t height) {
        // The added tree's top stands one level below the parent, its deepest value `height`
        // levels further. With a limit of 64 and a parent at depth 60, a height of 3 just fits and
        // 4 is refused, even if that tree was first walked at a shallower place.
        if (depth + 1 + height > limits_.maximumDepth) {
            return tooDeep();
        }
        parent.height = std::max(parent.height, height + 1);
        parent.values = saturatingSum(parent.values, values);
        parent.bytes = saturatingSum(parent.bytes, bytes);
        // Shared subtrees count once per reference. Where each array holds the one below it twice,
        // starting from a leaf, totals run 1, 3, 7 and so on: under a limit of 65536 the fifteenth
        // array reaches 65535 and the sixteenth is refused.
        if (parent.values > limits_.maximumValues) {
            return std::unexpected(fmt::format("its tree holds more than {} values", limits_.maximumValues));
        }
        if (parent.bytes > limits_.maximumExpandedBytes) {
            return std::unexpected(fmt::format("its tree holds more than {} bytes of text and data",
                                               limits_.maximumExpandedBytes));
        }
        return {};
    }

    // Pushing to stack_ may move its frames, so a reference to one must not be used after this
    // call.
    std::expected<void, std::string> open(std::uint64_t index) {
        auto object = read(index);
        if (!object) {
            return std::unexpected(object.error());
        }
        state_[index].phase = State::open;
        stack_.push_back(Frame{index, *object});
        stack_.back().bytes = object->bytes;
        return {};
    }

    std::expected<void, std::string> walk(std::uint64_t top) {
        if (auto opened = open(top); !opened) {
            return opened;
        }
        while (!stack_.empty()) {
            Frame& frame = stack_.back();
            const std::size_t depth = stack_.size() - 1;
            // Key references come first, then as many value references: with 3 pairs, 0 to 2 are
            // keys and 3 to 5 are values.
            const std::uint64_t references = frame.object.dictionary ? 2 * frame.object.count : frame.object.count;
            if (frame.object.container && frame.next < references) {
                const std::uint64_t child = bigEndian(
                    data_ + frame.object.references + frame.next * referenceWidth_, referenceWidth_);
                const bool key = frame.object.dictionary && frame.next < frame.object.count;
                // Has to come before open(), which can invalidate `frame`. Once the child is
                // finished, the loop resumes here at the next reference.
                ++frame.next;
                if (child >= objects_) {
                    return std::unexpected(fmt::format("object {} refers to object {}, past the last", frame.index, child));
                }
                State& seen = state_[static_cast<std::size_t>(child)];
                // An open object is still on the stack, so following this reference would never
                // end. One already done is merely shared.
                if (seen.phase == State::open) {
                    return std::unexpected(fmt::format("object {} holds itself", child));
                }
                if (key) {
                    // Keys are leaves, read here for their kind.
                    auto object = read(child);
                    if (!object) {
                        return std::unexpected(object.error());
                    }
                    if (!object->text) {
                        return std::unexpected(fmt::format("a key of object {} is not text", frame.index));
                    }
                    // A key counts as one value of no height. Its state is left alone, so the same
                    // object can still be opened as a value.
                    if (auto added = add(frame, depth, 1, object->bytes, 0); !added) {
                        return added;
                    }
                    continue;
                }
                if (seen.phase == State::done) {
                    if (auto added = add(frame, depth, seen.values, seen.bytes, seen.height); !added) {
                        return added;
                    }
                    continue;
                }
                // Checked before the push, so stack_ never exceeds maximumDepth + 1 frames; add()
                // would notice only after the descent.
                if (depth + 1 > limits_.maximumDepth) {
                    return tooDeep();
                }
                if (auto opened = open(child); !opened) {
                    return opened;
                }
                continue;
            }
            // Its tree is complete: remembered for every other reference to it, then added to its parent.
            const Frame finished = frame;
            // Destroys what `frame` refers to, hence the copy above. The back of stack_ is now the
            // parent, if there is one.
            stack_.pop_back();
            State& state = state_[static_cast<std::size_t>(finished.index)];
            state.phase = State::done;
            state.height = finished.height;
            state.values = finished.values;
            state.bytes = finished.bytes;
            if (!stack_.empty()) {
                if (auto added = add(stack_.back(), stack_.size() - 1, finished.values, finished.bytes, finished.height);
                    !added) {
                    return added;
                }
            }
        }
        return {};
    }

    const unsigned char* data_;
    std::size_t size_;
    const PlistLimits& limits_;
    std::size_t offsetWidth_ = 0;
    std::size_t referenceWidth_ = 0;
    std::uint64_t objects_ = 0;
    std::size_t table_ = 0;
    std::vector<State> state_;
    // The path from the top object to the one being worked on; a frame's position is its depth.
    std::vector<Frame> stack_;
};

} // namespace

std::expected<void, std::string> checkBinaryPlist(std::string_view bytes, const PlistLimits& limits) {
    return Walk(bytes, limits).run();
}

} // namespace quenlith::platform::plist
