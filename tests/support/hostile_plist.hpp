#pragma once

// Binary property lists of any shape, assembled object by object, for readers that must refuse what a
// recursive reader would choke on: nesting far beyond any real list, references that loop, objects
// shared so often that copying every reference explodes, and counts and offsets that point nowhere.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quenlith::testing {

class BinaryPlistWriter {
public:
    // An object given by its encoded bytes (marker included); references in `references` follow them,
    // written at the list's reference width.
    std::size_t object(std::string head, std::vector<std::uint64_t> references = {}) {
        objects_.push_back({std::move(head), std::move(references)});
        return objects_.size() - 1;
    }
    std::size_t ascii(const std::string& text) { return object(marker(0x5, text.size()) + text); }
    std::size_t integer(std::uint8_t value) { return object(std::string{'\x10', static_cast<char>(value)}); }
    std::size_t boolean(bool value) { return object(std::string(1, value ? '\x09' : '\x08')); }
    std::size_t array(std::vector<std::uint64_t> elements) {
        const auto count = elements.size();
        return object(marker(0xA, count), std::move(elements));
    }
    std::size_t dictionary(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) {
        std::vector<std::uint64_t> references;
        for (const auto& pair : pairs) {
            references.push_back(pair.first);
        }
        for (const auto& pair : pairs) {
            references.push_back(pair.second);
        }
        return object(marker(0xD, pairs.size()), std::move(references));
    }
    // The whole list with `top` as its top object; widths of 0 are chosen from the object count.
    std::string bytes(std::uint64_t top, std::size_t referenceWidth = 0, std::size_t offsetWidth = 0) const {
        if (referenceWidth == 0) {
            referenceWidth = widthFor(objects_.size());
        }
        std::string out = "bplist00";
        std::vector<std::uint64_t> offsets;
        for (const auto& o : objects_) {
            offsets.push_back(out.size());
            out += o.head;
            for (const auto reference : o.references) {
                out += bigEndian(reference, referenceWidth);
            }
        }
        const std::uint64_t table = out.size();
        if (offsetWidth == 0) {
            offsetWidth = widthFor(table);
        }
        for (const auto offset : offsets) {
            out += bigEndian(offset, offsetWidth);
        }
        out += std::string(6, '\0');
        out += static_cast<char>(offsetWidth);
        out += static_cast<char>(referenceWidth);
        out += bigEndian(objects_.size(), 8);
        out += bigEndian(top, 8);
        out += bigEndian(table, 8);
        return out;
    }

    // The marker of a sized object: the count in its low half, or a following integer.
    static std::string marker(unsigned kind, std::uint64_t count) {
        if (count < 15) {
            return std::string(1, static_cast<char>(kind << 4 | count));
        }
        return std::string{static_cast<char>(kind << 4 | 0xF), '\x13'} + bigEndian(count, 8);
    }
    static std::string bigEndian(std::uint64_t value, std::size_t width) {
        std::string out(width, '\0');
        for (std::size_t i = 0; i < width; ++i) {
            out[width - 1 - i] = static_cast<char>(value >> (8 * i) & 0xFF);
        }
        return out;
    }

private:
    struct Object {
        std::string head;
        std::vector<std::uint64_t> references;
    };
    static std::size_t widthFor(std::uint64_t n) { return n < 0x100 ? 1 : n < 0x10000 ? 2 : n < 0x100000000 ? 4 : 8; }

    std::vector<Object> objects_;
};

// `depth` arrays each holding the next, the last one empty: a list `depth` levels deep whose top
// object is an array.
inline std::string nestedBinaryArrays(std::size_t depth) {
    BinaryPlistWriter writer;
    for (std::size_t i = 0; i < depth; ++i) {
        writer.array({i + 1});
    }
    writer.array({});
    return writer.bytes(0);
}

// The same under a dictionary, as an Info.plist holds it: {"CFBundleIdentifier": "com.example.deep",
// "Deep": [[[...]]]}, `depth` arrays deep below the dictionary, with offsets of three bytes (960 KB at
// 120,000 levels, under an Info.plist's 1 MiB).
inline std::string infoPlistWithNestedArrays(std::size_t depth) {
    BinaryPlistWriter writer;
    // References are object numbers: the dictionary (0) names the keys (1, 3) and values (2, 4) after it.
    writer.dictionary({{1, 2}, {3, 4}});
    writer.ascii("CFBundleIdentifier");
    writer.ascii("com.example.deep");
    writer.ascii("Deep");
    for (std::size_t i = 1; i < depth; ++i) {
        writer.array({4 + i});
    }
    writer.array({});
    return writer.bytes(0, 4, 3);
}

} // namespace quenlith::testing
