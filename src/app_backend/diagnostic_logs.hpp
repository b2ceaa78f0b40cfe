#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith::app {

// The backend's debugging journal. The session manager and the backend tell it their notable steps;
// it keeps nothing, so nothing a session did is recorded beyond the product's own logs.
class DebugLog {
public:
    static DebugLog& shared();
    void add(std::string_view /*source*/, std::string_view /*message*/, std::string_view /*level*/ = "info") {}
    std::vector<std::string> snapshot(std::size_t /*count*/ = 200) const { return {}; }
};

// The protection journal: written to, keeping nothing.
class ProtectionLog {
public:
    static ProtectionLog& shared();
    void write(std::string_view /*line*/) {}
};

} // namespace quenlith::app
