#pragma once

#include <cstddef>

namespace quenlith::policy::detail {

// Mixes one hash into a running seed (order-sensitive). Hash values never leave the process.
inline void hashCombine(std::size_t& seed, std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

} // namespace quenlith::policy::detail
