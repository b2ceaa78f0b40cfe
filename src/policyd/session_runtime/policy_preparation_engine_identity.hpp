#pragma once

#include <cstdint>

namespace quenlith::policyd {

// One runtime-agent process: its user, pid and start identity.
struct PolicyPreparationEngineIdentity {
    std::uint32_t uid = 0;
    std::int32_t pid = 0;
    std::uint64_t startIdentity = 0;
    friend bool operator==(const PolicyPreparationEngineIdentity&, const PolicyPreparationEngineIdentity&) = default;
};

} // namespace quenlith::policyd
