/*
 * Pins the policy enumerations to their string values and the contract to its numbers. One
 * template walks the code's own tables through toString, fromString, toJSON and fromJSON, which
 * shows that the four agree with each other but not that a string is spelled right. A second test
 * therefore holds the spellings as literals and compares its row count with the table sizes. The
 * remaining tests cover inputs that must not match, the order of cases, the exception that wraps a
 * result code, and the constants. The tests share no state, so they can run in any order.
 */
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
    // Each table entry unpacks into the case and its text, so a case added to a table is covered
    // here without a change to this loop.
    for (const auto& [value, text] : PolicyEnumTraits<E>::table) {
        EXPECT_EQ(toString(value), text);
        // fromString answers an optional. An empty one compares unequal to a case, so a string
        // that isn't found fails here without being dereferenced, and the text is printed to name
        // the row.
        EXPECT_EQ(fromString<E>(text), value) << text;
        // The expected bytes are the text between plain quotes with nothing escaped. This holds as
        // long as the string values contain no quote, backslash or control character.
        EXPECT_EQ(quenlith::platform::json::writeCanonical(toJSON(value)).value(), "\"" + std::string(text) + "\"");
        // Closes the loop through JSON: the case is encoded to a JSON string and decoded again,
        // which must give the same case.
        EXPECT_EQ(fromJSON<E>(toJSON(value)).value(), value);
    }
}

} // namespace

// The enumerations are listed by hand, since a type can't be discovered from its table. A new
// enumeration needs a line here, as well as rows and a summand in the next test.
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

// The string values as the contract spells them, written out here rather than taken from the code's
// own tables, so a misspelt value fails. Every case of every enumeration has its row.
TEST(PolicyEnumerations, StringValuesAreSpelledAsTheContractSpellsThem) {
    // One comparison, with what the code answers beside what is written out. The first member is a
    // string_view, so comparing it with the literal goes by characters and not by address.
    struct Row {
        std::string_view actual;
        const char* expected;
    };
    // The array takes its length from the rows, which the count at the end relies on. Most strings
    // are the case name in snake case, but armSession is "arm", and signed_ and unsigned_ carry an
    // underscore only because the bare words are C++ keywords. Two enumerations may share a
    // string, as with "allowlist" and "recovery_required".
    const Row rows[] = {
        {toString(PolicyPhase::idle), "idle"},
        {toString(PolicyPhase::arming), "arming"},
        {toString(PolicyPhase::active), "active"},
        {toString(PolicyPhase::expiring), "expiring"},
        {toString(PolicyMode::normal), "normal"},
        {toString(PolicyMode::unstoppable), "unstoppable"},
        {toString(PolicyTimingMode::fixedFinish), "fixed_finish"},
        {toString(PolicyTimingMode::pauseWhilePoweredOff), "pause_while_powered_off"},
        {toString(PolicyTimeSource::signedTime), "signed_time"},
        {toString(PolicyTimeSource::httpsTime), "https_time"},
        {toString(PolicyTimeSource::localClockFallback), "local_clock_fallback"},
        {toString(PolicyScope::allInteractiveUsers), "all_interactive_users"},
        {toString(PolicyServiceHealth::setupRequired), "setup_required"},
        {toString(PolicyServiceHealth::ready), "ready"},
        {toString(PolicyServiceHealth::maintenance), "maintenance"},
        {toString(PolicyServiceHealth::persistenceDegraded), "persistence_degraded"},
        {toString(PolicyServiceHealth::recoveryRequired), "recovery_required"},
        {toString(PolicyServiceHealth::incompatible), "incompatible"},
        {toString(PolicyResultCode::ok), "ok"},
        {toString(PolicyResultCode::incompatibleProtocol), "incompatible_protocol"},
        {toString(PolicyResultCode::unauthorizedPeer), "unauthorized_peer"},
        {toString(PolicyResultCode::wrongControllerUID), "wrong_controller_uid"},
        {toString(PolicyResultCode::invalidRequest), "invalid_request"},
        {toString(PolicyResultCode::rateLimited), "rate_limited"},
        {toString(PolicyResultCode::busy), "busy"},
        {toString(PolicyResultCode::staleSession), "stale_session"},
        {toString(PolicyResultCode::replayMismatch), "replay_mismatch"},
        {toString(PolicyResultCode::notIdle), "not_idle"},
        {toString(PolicyResultCode::alreadyActive), "already_active"},
        {toString(PolicyResultCode::pendingReceipt), "pending_receipt"},
        {toString(PolicyResultCode::unstoppableLocked), "unstoppable_locked"},
        {toString(PolicyResultCode::maintenanceActive), "maintenance_active"},
        {toString(PolicyResultCode::settingsTicketRequired), "settings_ticket_required"},
        {toString(PolicyResultCode::settingsTicketExpired), "settings_ticket_expired"},
        {toString(PolicyResultCode::settingsTicketMismatch), "settings_ticket_mismatch"},
        {toString(PolicyResultCode::storageDegraded), "storage_degraded"},
        {toString(PolicyResultCode::recoveryRequired), "recovery_required"},
        {toString(PolicyResultCode::browserPreflightRequired), "browser_preflight_required"},
        {toString(PolicyResultCode::enforcementUnhealthy), "enforcement_unhealthy"},
        {toString(PolicyResultCode::candidateIncompatible), "candidate_incompatible"},
        {toString(PolicyResultCode::trustedTimeUnavailable), "trusted_time_unavailable"},
        {toString(PolicyOperation::armSession), "arm"},
        {toString(PolicyOperation::activateArming), "activate_arming"},
        {toString(PolicyOperation::stopNormalSession), "stop_normal_session"},
        {toString(PolicyOperation::addAllowedApplicationNormal), "add_allowed_application_normal"},
        {toString(PolicyOperation::addBlockedApplication), "add_blocked_application"},
        {toString(PolicyOperation::acknowledgeCompletionReceipt), "acknowledge_completion_receipt"},
        {toString(PolicyApplicationMode::allowlist), "allowlist"},
        {toString(PolicyApplicationMode::blocklist), "blocklist"},
        {toString(PolicySiteMode::allowlist), "allowlist"},
        {toString(PolicySiteMode::blocklist), "blocklist"},
        {toString(PolicySiteAction::allow), "allow"},
        {toString(PolicySiteAction::redirect), "redirect"},
        {toString(PolicySiteAction::close), "close"},
        {toString(PolicyCompletionReason::expired), "expired"},
        {toString(PolicyCompletionReason::normalStop), "normal_stop"},
        {toString(PolicyProcessIdentity::Kind::signed_), "signed"},
        {toString(PolicyProcessIdentity::Kind::unsigned_), "unsigned"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.actual, row.expected);
    }
    // No case without a row: the tables hold exactly as many cases as written out above.
    constexpr std::size_t cases =
        PolicyEnumTraits<PolicyPhase>::table.size() + PolicyEnumTraits<PolicyMode>::table.size() +
        PolicyEnumTraits<PolicyTimingMode>::table.size() + PolicyEnumTraits<PolicyTimeSource>::table.size() +
        PolicyEnumTraits<PolicyScope>::table.size() + PolicyEnumTraits<PolicyServiceHealth>::table.size() +
        PolicyEnumTraits<PolicyResultCode>::table.size() + PolicyEnumTraits<PolicyOperation>::table.size() +
        PolicyEnumTraits<PolicyApplicationMode>::table.size() + PolicyEnumTraits<PolicySiteMode>::table.size() +
        PolicyEnumTraits<PolicySiteAction>::table.size() + PolicyEnumTraits<PolicyCompletionReason>::table.size() +
        PolicyEnumTraits<PolicyProcessIdentity::Kind>::table.size();
    // The sum is 58: 4 + 2 + 2 + 3 + 1 + 6 for the first six enumerations, 23 result codes, 6
    // operations, then 2 + 2 + 3 + 2 + 2. A case added to a table without a row here makes the sum
    // 59 against 58 rows and fails.
    EXPECT_EQ(std::size(rows), cases);
}

// Lookup neither folds case, trims, nor accepts a part of a string. A miss is reported as an empty
// optional and not as a default case.
TEST(PolicyEnumerations, MatchingIsExact) {
    EXPECT_EQ(fromString<PolicyResultCode>("ok"), PolicyResultCode::ok);
    // One near miss for each kind of leniency: other case, a leading or trailing space, the empty
    // string, and a mere prefix of "ok".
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
    // The template argument alone decides which table is searched, so the same text gives a case
    // of a different type than in the line above.
    EXPECT_EQ(fromString<PolicySiteMode>("allowlist"), PolicySiteMode::allowlist);
    EXPECT_EQ(fromString<PolicyServiceHealth>("recovery_required"), PolicyServiceHealth::recoveryRequired);
    EXPECT_EQ(fromString<PolicyResultCode>("recovery_required"), PolicyResultCode::recoveryRequired);
    EXPECT_EQ(fromString<PolicyScope>("all_interactive_users"), PolicyScope::allInteractiveUsers);
    // A plausible shorter form of the only scope's string must still miss.
    EXPECT_FALSE(fromString<PolicyScope>("all_users").has_value());
    EXPECT_FALSE(fromString<PolicyProcessIdentity::Kind>("Signed").has_value());
}

// allCases must be usable in a constant expression, as the static_asserts evaluate its size while
// compiling. A changed number of cases thus stops the build, whereas a changed first or last case
// fails at run time.
TEST(PolicyEnumerations, AllCasesInDeclarationOrder) {
    constexpr auto codes = allCases<PolicyResultCode>();
    // Agrees with the 23 result code rows written out in the spelling test. Adding a code means
    // changing both.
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

// Decoding goes by string only. The rejected values include 2, the position of active when
// counting from zero in idle, arming, active, and "Active", which differs from the valid string by
// one capital.
TEST(PolicyEnumerations, JSONDecodingNeedsAKnownString) {
    EXPECT_EQ(fromJSON<PolicyPhase>(JSONValue("active")).value(), PolicyPhase::active);
    // An ordinal is never accepted, whatever its value.
    for (const JSONValue& v : {JSONValue(0), JSONValue(2), JSONValue(nullptr), JSONValue(true), JSONValue("Active")}) {
        // The offending value is printed as JSON text, because the loop would otherwise not show
        // which input was accepted.
        EXPECT_FALSE(fromJSON<PolicyPhase>(v).has_value()) << v.dump();
    }
}

// Catching by std::exception shows that generic handlers see the error and that what() gives them
// the code's string value. The cast back to the concrete type recovers the code itself, and would
// throw std::bad_cast if the type were lost.
TEST(PolicyResultCodeError, CarriesTheCodeAsAnException) {
    try {
        throw PolicyResultCodeError(PolicyResultCode::busy);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "busy");
        EXPECT_EQ(dynamic_cast<const PolicyResultCodeError&>(e).code(), PolicyResultCode::busy);
    }
}

// The integer limits are checked while compiling. The record limit is 1024 * 1024 bytes, and
// durations run from 60'000 ms, one minute, to 28'800'000 ms, which is 8 * 60 * 60 * 1000 or eight
// hours.
TEST(PolicyContract, Constants) {
    static_assert(PolicyContract::maximumRecordBytes == 1'048'576);
    static_assert(PolicyContract::minimumDurationMS == 60'000 && PolicyContract::maximumDurationMS == 28'800'000);
    static_assert(PolicyContract::timingMinimumServiceBuild == 20 && PolicyContract::httpsTimeMinimumServiceBuild == 21);
    // A floating-point value, hence the comparison that tolerates rounding in the last places.
    EXPECT_DOUBLE_EQ(PolicyContract::browserStartupHandshakeSeconds, 10.0);
}
