#pragma once

#include <cstdint>
#include <string>

#include "policy_shared/domain/policy_record.hpp"
#include "policy_shared/domain/policy_reducer_values.hpp"

namespace quenlith::policyd::testing {

// The wall clock's "now" of the tests that pin it (2027-01-15), in milliseconds since the epoch.
inline constexpr std::uint64_t kNowUTC = 1'800'000'000'000;

inline constexpr std::uint32_t kController = 501;
inline const std::string kBootA = "0f2d8c4e-6a1b-4c3d-9e8f-7a6b5c4d3e2f";
inline const std::string kBootB = "5b7e1d2c-9f3a-4e6b-8c1d-2e3f4a5b6c7d";
inline const std::string kSessionID = "2c5e8a1b-4d7f-4a2c-9b3e-6f1d8c7a5e40";

// A canonical lowercase UUID made from a number, distinct for distinct numbers.
std::string uuid(std::uint32_t n);
// A SHA-256 text made from a character ("aaaa...").
std::string sha(char c);

policy::PolicyProcessIdentity unsignedIdentity(char digestCharacter);
policy::PolicyProcessIdentity signedIdentity(const std::string& bundleIdentifier);

// A valid arm request of controller 501 for a 25-minute normal session in blocklist mode, without
// timing, on boot A at continuous 1 s.
policy::PolicyArmRequest armRequest(const std::string& requestID = uuid(1));

// The session that arming `armRequest()` yields, and a valid record holding it (generation 2,
// revision 1).
policy::PolicyActiveSession activeSession();
policy::PolicyRecord activeRecord();

} // namespace quenlith::policyd::testing
