#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <variant>

#include "policy_shared/domain/policy_enumerations.hpp"

namespace quenlith::policy {

// A program named by its code-signing facts. Texts are stored as given; PolicyValidation checks them.
struct PolicySignedIdentity {
    std::string bundleIdentifier;
    std::string teamIdentifier;
    std::string signingIdentifier;
    std::string designatedRequirement;
    friend bool operator==(const PolicySignedIdentity&, const PolicySignedIdentity&) = default;
};

// Any other executable, named by the SHA-256 of its file as hexadecimal text.
struct PolicyUnsignedIdentity {
    std::string executableSHA256;
    friend bool operator==(const PolicyUnsignedIdentity&, const PolicyUnsignedIdentity&) = default;
};

// How an application policy names a program: signed or unsigned. A signed and an unsigned identity
// are never equal. Texts compare byte for byte.
struct PolicyProcessIdentity {
    // The variant names carried by the JSON form ("signed", "unsigned"); the trailing underscore only
    // steps around the C++ keywords.
    enum class Kind { signed_, unsigned_ };

    std::variant<PolicySignedIdentity, PolicyUnsignedIdentity> value;

    PolicyProcessIdentity(PolicySignedIdentity identity) : value(std::move(identity)) {}
    PolicyProcessIdentity(PolicyUnsignedIdentity identity) : value(std::move(identity)) {}

    Kind kind() const { return value.index() == 0 ? Kind::signed_ : Kind::unsigned_; }
    // The payload, or nullptr for the other variant.
    const PolicySignedIdentity* asSigned() const { return std::get_if<PolicySignedIdentity>(&value); }
    const PolicyUnsignedIdentity* asUnsigned() const { return std::get_if<PolicyUnsignedIdentity>(&value); }

    // The key by which identity lists are ordered: the variant name and the payload's fields joined by
    // NUL, no escaping, no trailing separator. Signed: "signed", team, signing id, bundle id,
    // requirement (team first); unsigned: "unsigned", digest. So every signed identity sorts before
    // every unsigned one, and a field that is a prefix of another sorts first.
    std::string canonicalSortKey() const;

    friend bool operator==(const PolicyProcessIdentity&, const PolicyProcessIdentity&) = default;
};

template <>
struct PolicyEnumTraits<PolicyProcessIdentity::Kind> {
    static constexpr bool listsAllCases = false;
    static constexpr PolicyEnumTable<PolicyProcessIdentity::Kind, 2> table{{
        {PolicyProcessIdentity::Kind::signed_, "signed"},
        {PolicyProcessIdentity::Kind::unsigned_, "unsigned"},
    }};
};

} // namespace quenlith::policy

template <>
struct std::hash<quenlith::policy::PolicyProcessIdentity> {
    std::size_t operator()(const quenlith::policy::PolicyProcessIdentity& identity) const noexcept;
};
