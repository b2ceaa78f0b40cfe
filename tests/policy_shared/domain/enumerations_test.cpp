#include <gtest/gtest.h>

#include <string>

#include "platform/json/canonical_writer.hpp"
#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/domain/policy_json.hpp"
#include "policy_shared/domain/policy_result_code_error.hpp"

using namespace quenlith::policy;

namespace {

// Every case of E: its string converts back to it and encodes as exactly that string in quotes.
template <class E>
void expectRoundTrips() {
    for (const auto& [value, text] : PolicyEnumTraits<E>::table) {
        EXPECT_EQ(toString(value), text);
        EXPECT_EQ(fromString<E>(text), value) << text;
        EXPECT_EQ(quenlith::platform::json::writeCanonical(toJSON(value)).value(), "\"" + std::string(text) + "\"");
        EXPECT_EQ(fromJSON<E>(toJSON(value)).value(), value);
    }
}

} // namespace

TEST(PolicyEnumerations, EveryCaseRoundTripsThroughItsString) {
    expectRoundTrips<PolicyPhase>();
    expectRoundTrips<PolicyMode>();
    expectRoundTrips<PolicyTimingMode>();
    expectRoundTrips<PolicyTimeSource>();
    expectRoundTrips<PolicyScope>();
    expectRoundTrips<PolicyServiceHealth>();
    expectRoundTrips<PolicyResultCode>();
    expectRoundTrips<PolicyOperation>();
    expectRoundTrips<PolicyApplicationMode>();
    expectRoundTrips<PolicySiteMode>();
    expectRoundTrips<PolicySiteAction>();
    expectRoundTrips<PolicyCompletionReason>();
    expectRoundTrips<PolicyProcessIdentity::Kind>();
}

TEST(PolicyEnumerations, MatchingIsExact) {
    EXPECT_EQ(fromString<PolicyResultCode>("ok"), PolicyResultCode::ok);
    for (const char* text : {"OK", "Ok", " ok", "ok ", "", "o"}) {
        EXPECT_FALSE(fromString<PolicyResultCode>(text).has_value()) << '"' << text << '"';
    }
    // Case names are not string values.
    EXPECT_FALSE(fromString<PolicyTimingMode>("fixedFinish").has_value());
    EXPECT_FALSE(fromString<PolicyCompletionReason>("normalStop").has_value());
    EXPECT_EQ(fromString<PolicyTimingMode>("fixed_finish"), PolicyTimingMode::fixedFinish);
    EXPECT_EQ(fromString<PolicyCompletionReason>("normal_stop"), PolicyCompletionReason::normalStop);
    // Shared strings answer each type's own case.
    EXPECT_EQ(fromString<PolicyApplicationMode>("allowlist"), PolicyApplicationMode::allowlist);
    EXPECT_EQ(fromString<PolicySiteMode>("allowlist"), PolicySiteMode::allowlist);
    EXPECT_EQ(fromString<PolicyServiceHealth>("recovery_required"), PolicyServiceHealth::recoveryRequired);
    EXPECT_EQ(fromString<PolicyResultCode>("recovery_required"), PolicyResultCode::recoveryRequired);
    EXPECT_EQ(fromString<PolicyScope>("all_interactive_users"), PolicyScope::allInteractiveUsers);
    EXPECT_FALSE(fromString<PolicyScope>("all_users").has_value());
    EXPECT_FALSE(fromString<PolicyProcessIdentity::Kind>("Signed").has_value());
}

TEST(PolicyEnumerations, AllCasesInDeclarationOrder) {
    constexpr auto codes = allCases<PolicyResultCode>();
    static_assert(codes.size() == 23);
    EXPECT_EQ(codes.front(), PolicyResultCode::ok);
    EXPECT_EQ(codes.back(), PolicyResultCode::trustedTimeUnavailable);
    constexpr auto health = allCases<PolicyServiceHealth>();
    static_assert(health.size() == 6);
    EXPECT_EQ(health.front(), PolicyServiceHealth::setupRequired);
    static_assert(allCases<PolicyPhase>().size() == 4);
    static_assert(allCases<PolicyMode>().size() == 2);
    static_assert(allCases<PolicyTimingMode>().size() == 2);
}

TEST(PolicyEnumerations, JSONDecodingNeedsAKnownString) {
    EXPECT_EQ(fromJSON<PolicyPhase>(JSONValue("active")).value(), PolicyPhase::active);
    // An ordinal is never accepted, whatever its value.
    for (const JSONValue& v : {JSONValue(0), JSONValue(2), JSONValue(nullptr), JSONValue(true), JSONValue("Active")}) {
        EXPECT_FALSE(fromJSON<PolicyPhase>(v).has_value()) << v.dump();
    }
}

TEST(PolicyResultCodeError, CarriesTheCodeAsAnException) {
    try {
        throw PolicyResultCodeError(PolicyResultCode::busy);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "busy");
        EXPECT_EQ(dynamic_cast<const PolicyResultCodeError&>(e).code(), PolicyResultCode::busy);
    }
}

TEST(PolicyContract, Constants) {
    static_assert(PolicyContract::maximumRecordBytes == 1'048'576);
    static_assert(PolicyContract::minimumDurationMS == 60'000 && PolicyContract::maximumDurationMS == 28'800'000);
    static_assert(PolicyContract::timingMinimumServiceBuild == 20 && PolicyContract::httpsTimeMinimumServiceBuild == 21);
    EXPECT_DOUBLE_EQ(PolicyContract::browserStartupHandshakeSeconds, 10.0);
}
