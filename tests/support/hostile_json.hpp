#pragma once

// JSON texts built to hurt a reader or a writer that recurses: nesting far beyond any real document,
// as arrays, as objects and as a deep array inside an ordinary request object.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quenlith::testing {

struct HostileJSON {
    std::string name;
    std::string text;
};

inline std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

inline std::string nestedObjects(std::size_t depth) {
    std::string text;
    text.reserve(depth * 6);
    for (std::size_t i = 0; i < depth; ++i) {
        text += "{\"a\":";
    }
    text += "1";
    text.append(depth, '}');
    return text;
}

// The cases whose text stays under `maximumBytes` (a transport's frame, say).
inline std::vector<HostileJSON> hostileNesting(std::size_t maximumBytes = SIZE_MAX) {
    std::vector<HostileJSON> cases;
    for (const std::size_t depth : {1'000u, 10'000u, 100'000u, 1'000'000u}) {
        const std::string n = std::to_string(depth);
        cases.push_back({n + " arrays", nestedArrays(depth)});
        cases.push_back({n + " objects", nestedObjects(depth)});
        cases.push_back({"an object holding " + n + " arrays",
                         "{\"study_goal\":\"Write\",\"allowed_apps\":" + nestedArrays(depth) + "}"});
        cases.push_back({n + " unclosed arrays", std::string(depth, '[')});
    }
    std::erase_if(cases, [&](const HostileJSON& c) { return c.text.size() > maximumBytes; });
    return cases;
}

} // namespace quenlith::testing
