#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace quenlith::policy {

// One browser a session requires to be guarded: its catalogue key, bundle identifier and the code
// requirement its code must satisfy. Hashable, so it can be a set member or a map key.
struct PolicyBrowserIdentity {
    std::string identifier;
    std::string bundleIdentifier;
    std::string designatedRequirement;
    friend bool operator==(const PolicyBrowserIdentity&, const PolicyBrowserIdentity&) = default;
};

} // namespace quenlith::policy

template <>
struct std::hash<quenlith::policy::PolicyBrowserIdentity> {
    std::size_t operator()(const quenlith::policy::PolicyBrowserIdentity& browser) const noexcept;
};
