#pragma once

// Internal: the throwing decoders behind fromJSON, so a containing decoder reads nested values
// without unwrapping each one. `path` names the value in errors.

#include <expected>
#include <string>
#include <utility>

#include "policy_shared/domain/json_reader.hpp"
#include "policy_shared/domain/policy_json.hpp"

namespace quenlith::policy::detail {

PolicyProcessIdentity decodeProcessIdentity(const JSONValue& v, const std::string& path);
PolicyApplicationPolicy decodeApplicationPolicy(const JSONValue& v, const std::string& path);
PolicySiteRule decodeSiteRule(const JSONValue& v, const std::string& path);
PolicySitePolicy decodeSitePolicy(const JSONValue& v, const std::string& path);
PolicyBrowserIdentity decodeBrowserIdentity(const JSONValue& v, const std::string& path);
PolicySessionTiming decodeSessionTiming(const JSONValue& v, const std::string& path);
PolicyActiveSession decodeActiveSession(const JSONValue& v, const std::string& path);
PolicyRecord decodeRecord(const JSONValue& v, const std::string& path);

template <class T, class F>
std::expected<T, PolicyJSONError> catchDecoding(F&& decode) {
    try {
        return std::forward<F>(decode)();
    } catch (JSONDecodeFailure& failure) {
        return std::unexpected(std::move(failure.error));
    }
}

} // namespace quenlith::policy::detail
