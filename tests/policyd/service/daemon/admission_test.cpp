// The admission step: what a row proves reaches its handler only through PolicyAdmitted, and it asks
// the rest of the daemon in the row's order, so that a refusal costs the asker no place in a rate
// window and no use of a ticket.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon_harness.hpp"
#include "policyd/service/policy_admitted.hpp"

namespace quenlith::policyd::testing {
namespace {

using Code = policy::PolicyResultCode;

// Answers the admission's questions from fixed values and records which were asked.
class RecordingFacts final : public PolicyAdmissionFacts {
public:
    // The defaults describe an asker stageRule admits: a controller of user 501, with an open
    // ticket and room in the rate window. Each test changes only the answer it is about.
    std::optional<PolicyVerifiedPeer> peer = DaemonHarness::peer(PolicyPeerRole::controller, 501);
    std::optional<std::uint64_t> start = 77;
    std::expected<std::string, Code> ticket = std::string("T1");
    bool permits = true;
    std::vector<std::string> spent;
    // Questions in the order they were asked, so comparing the whole list checks order as well as
    // presence. It is mutable because startIdentity is const and still has to record.
    mutable std::vector<std::string> asked;

    // Leaves no entry in `asked`, so an empty list there means that nothing beyond the asker was
    // looked up.
    PolicyAsker asker(const PolicyRequestRule&) const override { return {peer, true, true, false}; }
    std::optional<std::uint64_t> startIdentity(const PolicyVerifiedPeer&) const override {
        asked.push_back("start");
        return start;
    }
    // No row in these tests needs this answer; a stray "shutdown" entry would break the exact
    // lists of the first test.
    std::expected<std::uint32_t, Code> shutdownAuthorization(const policy::PolicyLeaseActionRequestV1&,
                                                             const PolicyVerifiedPeer&) override {
        asked.push_back("shutdown");
        return 501;
    }
    std::expected<std::string, Code> ownRemovalTicket(const PolicyVerifiedPeer&) override {
        asked.push_back("ticket");
        return ticket;
    }
    // Succeeds once per transaction: the first "T1" is stored and returns true, a second finds it
    // and returns false without storing it again. The attempt is recorded either way.
    bool spendTicket(const std::string& transactionID) override {
        asked.push_back("spend");
        if (std::find(spent.begin(), spent.end(), transactionID) != spent.end()) {
            return false;
        }
        spent.push_back(transactionID);
        return true;
    }
    // The category is ignored and nothing is counted, so a full window is simulated by setting
    // `permits` to false.
    bool permit(PolicyRequestCategory) override {
        asked.push_back("rate");
        return permits;
    }
};

struct Request {};

// Needs a ticket and allows it one use, so an admission under this row has to ask for the ticket,
// the rate window and the spending.
const PolicyRequestRule stageRule{.roles = {PolicyPeerRole::controller},
                                  .standing = PolicyStanding::userLevel,
                                  .needs = PolicyRequestNeed::ownRemovalTicket,
                                  .oncePerTicket = true,
                                  .rate = PolicyRequestCategory::lifecycle};

TEST(Admission, EachRefusalStopsBeforeTheRateWindowAndTheTicketAndEachPassCarriesWhatItProved) {
    using Stage = PolicyAdmitted<PolicyRequestNeed::ownRemovalTicket>;
    // Neither check reads the request, which is empty; the case alone decides whether its fields
    // pass.
    const PolicyFieldCheck<Request> good = [](const Request&) { return std::monostate{}; };
    const PolicyFieldCheck<Request> bad = [](const Request&) -> std::expected<std::monostate, Code> {
        return std::unexpected(Code::invalidRequest);
    };
    struct Case {
        std::string name;
        bool stranger = false;
        bool badFields = false;
        bool noTicket = false;
        bool ratePermits = true;
        // Either the transaction the admission must hold or the exact refusal it must give.
        std::expected<std::string, PolicyAdmissionRefusal> verdict;
        mutable std::vector<std::string> asked;
    };
    // The refusals get further down the row one by one: asker and fields stop before any recorded
    // question, a missing ticket after "ticket", a full window after "rate". Spending comes last,
    // so a rate-limited asker can still use the ticket later.
    const std::vector<Case> cases{
        {"admitted", false, false, false, true, std::string("T1"), {"ticket", "rate", "spend"}},
        {"another kind of asker", true, false, false, true, std::unexpected(PolicyAdmissionRefusal{Code::unauthorizedPeer}), {}},
        {"malformed field", false, true, false, true, std::unexpected(PolicyAdmissionRefusal{Code::invalidRequest}), {}},
        {"no ticket of the user's", false, false, true, true,
         std::unexpected(PolicyAdmissionRefusal{Code::settingsTicketMismatch}), {"ticket"}},
        {"rate window full", false, false, false, false, std::unexpected(PolicyAdmissionRefusal{Code::rateLimited}),
         {"ticket", "rate"}},
    };
    for (const auto& c : cases) {
        // Fresh facts for each case; shared ones would still hold "T1" as spent after the first.
        RecordingFacts facts;
        // The user stays 501 and only the role changes, so the refusal comes from the row's roles.
        if (c.stranger) {
            facts.peer = DaemonHarness::peer(PolicyPeerRole::engine, 501);
        }
        if (c.noTicket) {
            facts.ticket = std::unexpected(Code::settingsTicketMismatch);
        }
        facts.permits = c.ratePermits;
        const auto admitted = Stage::admit(stageRule, Request{}, c.badFields ? bad : good, false, facts);
        // Must stop the test on a mismatch, since the branches below read the value or error of
        // both sides.
        ASSERT_EQ(admitted.has_value(), c.verdict.has_value()) << c.name;
        if (admitted) {
            EXPECT_EQ(admitted->held().transactionID, *c.verdict) << c.name;
            EXPECT_EQ(admitted->peer(), *facts.peer) << c.name;
        } else {
            EXPECT_EQ(admitted.error(), c.verdict.error()) << c.name;
        }
        EXPECT_EQ(facts.asked, c.asked) << c.name;
        // The ticket is used exactly when the request is admitted.
        EXPECT_EQ(facts.spent.empty(), !c.verdict.has_value()) << c.name;
    }
}

TEST(Admission, AOncePerTicketRequestIsSpentByItsFirstAdmissionOnly) {
    using Stage = PolicyAdmitted<PolicyRequestNeed::ownRemovalTicket>;
    RecordingFacts facts;
    // An empty field check is accepted here because this admission promises its handler no proven
    // field.
    EXPECT_TRUE(Stage::admit(stageRule, Request{}, {}, false, facts).has_value());
    // The same facts still offer "T1", now in `spent`, so spendTicket returns false.
    const auto again = Stage::admit(stageRule, Request{}, {}, false, facts);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().spent);
    // A new ticket has its own use.
    facts.ticket = std::string("T2");
    EXPECT_TRUE(Stage::admit(stageRule, Request{}, {}, false, facts).has_value());
}

TEST(Admission, WhatAFieldCheckProvesIsWhatTheHandlerReceives) {
    using Scoped = PolicyAdmitted<PolicyRequestNeed::none, policy::PolicyProductScope>;
    const PolicyRequestRule rule{.roles = {PolicyPeerRole::controller}};
    RecordingFacts facts;
    // The scope comes from the check alone, so finding it in fields() shows that the check's
    // result is what gets passed on.
    const PolicyFieldCheck<Request, policy::PolicyProductScope> scope = [](const Request&) {
        return policy::PolicyProductScope::productRemove;
    };
    const auto admitted = Scoped::admit(rule, Request{}, scope, false, facts);
    ASSERT_TRUE(admitted.has_value());
    EXPECT_EQ(admitted->fields(), policy::PolicyProductScope::productRemove);
    // A row that would hand its handler a proven field without checking it proves nothing.
    EXPECT_EQ(Scoped::admit(rule, Request{}, {}, false, facts).error().code, Code::unauthorizedPeer);
}

TEST(Admission, ALiveProcessIsProvenByItsStartIdentity) {
    using Owner = PolicyAdmitted<PolicyRequestNeed::liveProcess>;
    const PolicyRequestRule rule{.roles = {PolicyPeerRole::controller}, .needs = PolicyRequestNeed::liveProcess};
    RecordingFacts facts;
    const auto admitted = Owner::admit(rule, Request{}, {}, false, facts);
    ASSERT_TRUE(admitted.has_value());
    // 77 is the start the facts reported, carried through unchanged.
    EXPECT_EQ(admitted->held().ownerStart, 77u);
    // Without a start identity the process is unproven, and the same asker is refused.
    facts.start.reset();
    EXPECT_EQ(Owner::admit(rule, Request{}, {}, false, facts).error().code, Code::unauthorizedPeer);
}

} // namespace
} // namespace quenlith::policyd::testing
