#pragma once

#include <cstdint>
#include <string_view>

namespace quenlith::policy {

// The daemon's service contract: the name it serves under, the code requirement clients demand of
// it, its version and build, and the published message-size bounds.
namespace PolicyXPCService {

inline constexpr std::string_view machServiceName = "com.quenlith.policyd";
inline constexpr std::string_view serviceCodeSigningRequirement =
    R"(anchor apple generic and certificate leaf[subject.OU] = "7QK2M5ZR9W" and identifier "com.quenlith.policyd")";
inline constexpr std::string_view serviceVersion = "1.1";
inline constexpr std::int64_t serviceBuild = 47;
inline constexpr std::int64_t firstComponentAwareBuild = 3;
inline constexpr std::int64_t maximumSmallMessageBytes = 65536;
inline constexpr std::int64_t maximumArmMessageBytes = 1048576;

} // namespace PolicyXPCService
} // namespace quenlith::policy
