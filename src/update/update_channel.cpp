#include "update/update_channel.hpp"

#include "storage/quenlith_update_policies.hpp"

namespace quenlith::update {

std::string_view rawValue(QuenlithUpdateChannel channel) {
    return channel == QuenlithUpdateChannel::beta ? "beta" : "stable";
}

std::optional<QuenlithUpdateChannel> updateChannel(std::string_view raw) {
    if (raw == "stable") {
        return QuenlithUpdateChannel::stable;
    }
    if (raw == "beta") {
        return QuenlithUpdateChannel::beta;
    }
    return std::nullopt;
}

QuenlithUpdateChannel effectiveUpdateChannel() { return QuenlithUpdateChannel::stable; }

namespace UpdateConfig {

std::string endpoint() { return storage::QuenlithUpdatePolicy::updateEndpoint() + std::string(servePath); }

std::string manifestURL(std::string_view endpointURL, QuenlithUpdateChannel channel) {
    // Any query or fragment of the endpoint is replaced by the two items; both values are plain
    // unreserved text, so nothing needs escaping.
    std::string base(endpointURL.substr(0, endpointURL.find_first_of("?#")));
    return base + "?channel=" + std::string(rawValue(channel)) + "&metadata=2";
}

std::string manifestURL(QuenlithUpdateChannel channel) { return manifestURL(endpoint(), channel); }

} // namespace UpdateConfig

} // namespace quenlith::update
