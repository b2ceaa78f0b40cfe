#pragma once

#include <cstdint>

namespace quenlith::policy {

// The fixed numbers every program of the system agrees on: schema and protocol versions, and the
// limits that validation enforces. `minimumReaderServiceBuild` lives with the record
// (policy_record.hpp).
namespace PolicyContract {

inline constexpr std::int64_t stateSchema = 1;
inline constexpr std::int64_t wireSchema = 1;
inline constexpr std::int64_t protocolMajor = 1;
inline constexpr std::int64_t protocolMinor = 0;

inline constexpr std::uint64_t minimumDurationMS = 60'000;          // 1 minute
inline constexpr std::uint64_t maximumDurationMS = 28'800'000;      // 8 hours
inline constexpr std::uint64_t maximumBrowserAllowanceMS = 90'000;
inline constexpr double browserStartupHandshakeSeconds = 10.0;

inline constexpr std::int64_t maximumRecordBytes = 1'048'576;       // 1 MiB
inline constexpr std::int64_t maximumReceiptBytes = 16'384;
inline constexpr std::int64_t maximumGoalBytes = 4096;
inline constexpr std::int64_t maximumApplicationIdentities = 256;   // both identity lists together
inline constexpr std::int64_t maximumSiteRules = 512;
inline constexpr std::int64_t maximumRequiredBrowsers = 16;
inline constexpr std::int64_t maximumRecentResults = 32;

// Oldest service builds that can read a record carrying a session timing, and one whose timing
// rests on "https_time".
inline constexpr std::int64_t timingMinimumServiceBuild = 20;
inline constexpr std::int64_t httpsTimeMinimumServiceBuild = 21;

} // namespace PolicyContract
} // namespace quenlith::policy
