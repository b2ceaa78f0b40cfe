/*
 * Declares the small value messages that describe processes, site rules and browsers in keyed
 * archives. Each is a copy, independent of the domain object it was built from, and has no
 * setters. Process identities and site rules are decoded into a privately default-constructed
 * object, while the two browser messages are decoded through their public constructors. Only the
 * process identity offers a way back to its domain type; users of the others read the getters and
 * interpret the fields themselves.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xpc/keyed_archiver.hpp"
#include "policy_shared/domain/policy_browser_identity.hpp"
#include "policy_shared/domain/policy_process_identity.hpp"
#include "policy_shared/domain/policy_site_policy.hpp"

namespace quenlith::policy {

// The wire form of a process identity: "signed" with the four signing texts, or "unsigned" with
// the executable's digest. Decoding accepts any combination; domainValue() judges the shape.
class PolicyProcessIdentityV1 final {
public:
    // Swift's mangled class name: 20 counts the letters of the module and 23 those of the class,
    // so a changed name needs a changed count.
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd23PolicyProcessIdentityV1";
    static constexpr bool supportsSecureCoding = true;

    // Explicit, so that a domain identity does not turn into its archive form unnoticed in a call
    // or comparison.
    explicit PolicyProcessIdentityV1(const PolicyProcessIdentity& identity);

    const std::string& kind() const { return kind_; }
    const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }
    const std::optional<std::string>& teamIdentifier() const { return teamIdentifier_; }
    const std::optional<std::string>& signingIdentifier() const { return signingIdentifier_; }
    const std::optional<std::string>& designatedRequirement() const { return designatedRequirement_; }
    const std::optional<std::string>& executableSHA256() const { return executableSHA256_; }

    // The identity when the fields form exactly one of the two shapes (the kind compared exactly,
    // an empty text counting as present); no value otherwise.
    std::optional<PolicyProcessIdentity> domainValue() const;

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyProcessIdentityV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    // Compares the raw fields and not their meaning: two malformed messages with the same fields
    // are equal, although domainValue() gives no value for either.
    friend bool operator==(const PolicyProcessIdentityV1&, const PolicyProcessIdentityV1&) = default;

private:
    // Leaves an empty kind, which fits neither shape; decode() replaces it before handing the
    // message out.
    PolicyProcessIdentityV1() = default;

    std::string kind_;
    // The four signing texts belong together: domainValue() wants all of them or none.
    std::optional<std::string> bundleIdentifier_;
    std::optional<std::string> teamIdentifier_;
    std::optional<std::string> signingIdentifier_;
    std::optional<std::string> designatedRequirement_;
    // Present for the unsigned shape and absent for the signed one.
    std::optional<std::string> executableSHA256_;
};

// The wire form of a site rule; the action travels as its string value, unchecked.
class PolicySiteRuleV1 final {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd16PolicySiteRuleV1";
    static constexpr bool supportsSecureCoding = true;

    explicit PolicySiteRuleV1(const PolicySiteRule& rule);

    const std::string& id() const { return id_; }
    const std::string& host() const { return host_; }
    bool includeSubdomains() const { return includeSubdomains_; }
    // May be any text after decoding, so a reader must provide for an action it does not
    // recognise.
    const std::string& action() const { return action_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicySiteRuleV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    // Takes the rule's identifier into account, so two rules with the same host and action but
    // different identifiers are unequal.
    friend bool operator==(const PolicySiteRuleV1&, const PolicySiteRuleV1&) = default;

private:
    PolicySiteRuleV1() = default;

    std::string id_;
    std::string host_;
    // The initialiser gives the default-constructed object a definite value until decode() reads
    // the flag.
    bool includeSubdomains_ = false;
    std::string action_;
};

// The wire form of a required browser.
class PolicyBrowserIdentityV1 final {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd23PolicyBrowserIdentityV1";
    static constexpr bool supportsSecureCoding = true;

    // The only constructor besides copy and move, so each message starts from three given texts
    // and no half-filled state exists.
    explicit PolicyBrowserIdentityV1(const PolicyBrowserIdentity& identity);

    const std::string& identifier() const { return identifier_; }
    const std::string& bundleIdentifier() const { return bundleIdentifier_; }
    const std::string& designatedRequirement() const { return designatedRequirement_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyBrowserIdentityV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    friend bool operator==(const PolicyBrowserIdentityV1&, const PolicyBrowserIdentityV1&) = default;

private:
    // Plain strings and not optionals: decode() rejects a message that lacks one, so absence never
    // has to be represented here.
    std::string identifier_;
    std::string bundleIdentifier_;
    std::string designatedRequirement_;
};

// One running browser process as the runtime agent observed it.
class PolicyBrowserHealthEntryV1 final {
public:
    static constexpr std::string_view className = "_TtC20com_quenlith_policyd26PolicyBrowserHealthEntryV1";
    static constexpr bool supportsSecureCoding = true;

    // Neither number is checked or converted; a process number of 0 or below is kept as given.
    PolicyBrowserHealthEntryV1(std::string browserIdentifier, std::int32_t pid, std::uint64_t startIdentity,
                               std::string profileIdentifier, bool ready);

    const std::string& browserIdentifier() const { return browserIdentifier_; }
    std::int32_t pid() const { return pid_; }
    // Kept beside the process number because the system reuses those numbers; a reader that
    // compares processes should look at both.
    std::uint64_t startIdentity() const { return startIdentity_; }
    const std::string& profileIdentifier() const { return profileIdentifier_; }
    bool ready() const { return ready_; }

    void encode(platform::xpc::KeyedArchiver& coder) const;
    static std::optional<PolicyBrowserHealthEntryV1> decode(const platform::xpc::KeyedUnarchiver& coder);

    // Readiness counts too: two entries for the same process are unequal once one says ready and
    // the other does not.
    friend bool operator==(const PolicyBrowserHealthEntryV1&, const PolicyBrowserHealthEntryV1&) = default;

private:
    std::string browserIdentifier_;
    // No initialisers are needed as long as the single constructor sets all five members; a new
    // one would have to do the same.
    std::int32_t pid_;
    std::uint64_t startIdentity_;
    std::string profileIdentifier_;
    bool ready_;
};

} // namespace quenlith::policy
