#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlith::update {

// The release line an installation follows.
enum class QuenlithUpdateChannel { stable, beta };

// "stable" or "beta".
std::string_view rawValue(QuenlithUpdateChannel channel);
// Only exactly one of the two raw values converts.
std::optional<QuenlithUpdateChannel> updateChannel(std::string_view raw);

// The channel this installation follows. There is no enrolment in "beta" on this platform, so it is
// always "stable"; callers still take it afresh for every check.
QuenlithUpdateChannel effectiveUpdateChannel();

// Fixed values of the update transport.
namespace UpdateConfig {

inline constexpr std::string_view servePath = "/update/serve.php";
inline constexpr std::int64_t maximumManifestBytes = 65536;
inline constexpr std::int64_t maximumArchiveBytes = 4294967296;

// The build's update server (scheme and host) followed by the serve path.
std::string endpoint();
// `endpointURL` with exactly the query items channel=<channel> and metadata=2, in this order.
std::string manifestURL(std::string_view endpointURL, QuenlithUpdateChannel channel);
std::string manifestURL(QuenlithUpdateChannel channel);

} // namespace UpdateConfig

} // namespace quenlith::update
