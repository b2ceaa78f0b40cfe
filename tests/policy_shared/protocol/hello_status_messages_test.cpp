/*
 * Checks the archive form of the hello exchange, the status request and response, and the
 * operation result. A message must come back equal after a round trip, then edited archives show
 * which faults refuse it and which fall back to a default. Words such as phase, health and result
 * are carried as plain text, so unknown ones are kept for the caller to judge. Unsigned numbers
 * cross the wire as signed 64-bit integers, and fields differ in how they turn a negative one
 * back. The last test covers the optional maintenance holder and its partial loss.
 */
#include <gtest/gtest.h>

#include <limits>

#include "policy_shared/protocol/policy_hello_messages.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"
#include "protocol_test_support.hpp"

namespace quenlith::policy {
namespace {

using namespace testing;

// Has the same 64 bits as signed -1, the form in which it appears in the archive.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Counts from 1, giving distinct valid schema numbers: 32 of them fill a schema list and 33
// overflow it.
ArchiveValue numberList(std::size_t count) {
    ArchiveValue list = ArchiveValue::array();
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back(static_cast<std::int64_t>(i) + 1);
    }
    return list;
}

// Uses a negative minor and an unsorted schema list with a negative entry, to show that decoding
// neither checks ranges nor sorts. Pass std::nullopt for a hello without a mode; leaving the
// argument out gives "unstoppable".
PolicyServiceHelloV1 serviceHello(std::optional<std::string> mode = "unstoppable") {
    return PolicyServiceHelloV1(-1, "1.1", 47, {1, -3, 2}, {1}, {"browser_health_v2", "health_snapshot_v2"}, "active",
                                std::move(mode), 9, 4, "ready", PolicyResultCode::incompatibleProtocol);
}

// Fills every optional value, so each row that removes or spoils one can tell the result from the
// baseline.
PolicyStatusResponseV1 statusResponse() {
    return PolicyStatusResponseV1(PolicyResultCode::ok, PolicyPhase::active, PolicyMode::normal, kUUID, 3, 2, 47,
                                  PolicyServiceHealth::ready, kMax64, 1'500'000, true, "write the report",
                                  "fixed_finish", 1'700'000'000'000, "local_clock_fallback");
}

TEST(HelloMessages, ClientHelloDefaultsAndRoundTrip) {
    // The short constructor sets wire schema and protocol major to 1 itself.
    const PolicyClientHelloV1 hello(0, 12, kUUID);
    EXPECT_EQ(hello.wireSchema(), 1);
    EXPECT_EQ(hello.protocolMajor(), 1);
    EXPECT_EQ(hello.maximumMinor(), 0);
    EXPECT_EQ(roundTrip(hello), hello);
    // Negative numbers, the smallest signed value and an empty request ID all pass through
    // unchanged, so none of them serves as a marker for "missing".
    const PolicyClientHelloV1 explicitHello(-1, 2, 3, 4, std::numeric_limits<std::int64_t>::min(), "");
    EXPECT_EQ(roundTrip(explicitHello), explicitHello);

    // The request ID is the one thing this message can't do without: missing, null, not text or
    // over 65536 bytes refuses it. Numbers are lenient and read as 0 when missing or of another
    // type. That 0 is not the constructor's default of 1, so a peer that omits its wire schema
    // isn't taken to speak schema 1, and the text "1" isn't parsed.
    checkEdits<PolicyClientHelloV1>(
        hello, {
                   refused<PolicyClientHelloV1>("no request_id", drop("request_id")),
                   refused<PolicyClientHelloV1>("request_id a number", set("request_id", 5)),
                   refused<PolicyClientHelloV1>("request_id null", set("request_id", nullptr)),
                   refused<PolicyClientHelloV1>("request_id 65537 bytes", set("request_id", utf8Text(65537))),
                   decodes<PolicyClientHelloV1>("request_id 65536 bytes", set("request_id", utf8Text(65536)),
                                                [](const auto& h) { EXPECT_EQ(h.requestID().size(), 65536u); }),
                   decodes<PolicyClientHelloV1>("no client_build", drop("client_build"),
                                                [](const auto& h) { EXPECT_EQ(h.clientBuild(), 0); }),
                   decodes<PolicyClientHelloV1>("no wire_schema", drop("wire_schema"),
                                                [](const auto& h) { EXPECT_EQ(h.wireSchema(), 0); }),
                   decodes<PolicyClientHelloV1>("wire_schema a text", set("wire_schema", "1"),
                                                [](const auto& h) { EXPECT_EQ(h.wireSchema(), 0); }),
               });
}

TEST(HelloMessages, ServiceHelloRoundTripsAndKeepsTextsUnjudged) {
    const auto hello = serviceHello();
    // The constructor takes a result code, but the message stores and returns its wire text.
    EXPECT_EQ(hello.result(), "incompatible_protocol");
    EXPECT_EQ(roundTrip(hello), hello);
    const auto decoded = roundTrip(hello);
    EXPECT_EQ(decoded->selectedMinor(), -1);
    // Order matters: the list comes back as 1, -3, 2, just as it was given.
    EXPECT_EQ(decoded->readablePolicySchemas(), (std::vector<std::int64_t>{1, -3, 2}));

    // An absent mode is written as a null object under "mode".
    const auto noMode = serviceHello(std::nullopt);
    const ArchiveValue archived = platform::xpc::archive(noMode);
    // Asserted rather than expected, because the next line is meaningful only if the key is there.
    ASSERT_TRUE(archived["keys"].contains("mode"));
    EXPECT_TRUE(archived["keys"]["mode"].is_null());
    EXPECT_EQ(roundTrip(noMode), noMode);

    // Fixes the message type for the refusal rows, which would otherwise repeat it each time.
    auto refuse = [](std::string name, std::function<void(ArchiveValue&)> edit) {
        return refused<PolicyServiceHelloV1>(std::move(name), std::move(edit));
    };
    // Required texts and lists refuse the message when absent or malformed, and a list is refused
    // as a whole for one wrong element, such as the text "2" beside the number 1. Schema lists
    // hold at most 32 numbers; capabilities at most 512 texts of 4096 bytes each. The row that
    // fills both capability limits at once shows that they hold together. The optional mode
    // behaves otherwise: over 65536 bytes, missing or a number, it just reads as absent.
    checkEdits<PolicyServiceHelloV1>(
        hello,
        {
            refuse("no service_version", drop("service_version")),
            refuse("no readable_schemas", drop("readable_schemas")),
            refuse("no writable_schemas", drop("writable_schemas")),
            refuse("no capabilities", drop("capabilities")),
            refuse("no phase", drop("phase")),
            refuse("no health", drop("health")),
            refuse("no result", drop("result")),
            refuse("result a number", set("result", 0)),
            refuse("33 readable schemas", set("readable_schemas", numberList(33))),
            refuse("33 writable schemas", set("writable_schemas", numberList(33))),
            refuse("schema list with a text", set("readable_schemas", ArchiveValue::array({1, "2"}))),
            refuse("513 capabilities", set("capabilities", ArchiveValue(std::vector<std::string>(513, "c")))),
            refuse("capability of 4097 bytes", set("capabilities", ArchiveValue::array({"a", utf8Text(4097)}))),
            decodes<PolicyServiceHelloV1>("32 schemas", set("readable_schemas", numberList(32)),
                                          [](const auto& h) { EXPECT_EQ(h.readablePolicySchemas().size(), 32u); }),
            decodes<PolicyServiceHelloV1>(
                "512 capabilities of 4096 bytes",
                set("capabilities", ArchiveValue(std::vector<std::string>(512, utf8Text(4096)))),
                [](const auto& h) { EXPECT_EQ(h.capabilities().size(), 512u); }),
            decodes<PolicyServiceHelloV1>("empty lists",
                                          [](ArchiveValue& k) {
                                              // An empty list is a valid answer; only a missing
                                              // one is refused.
                                              k["readable_schemas"] = ArchiveValue::array();
                                              k["writable_schemas"] = ArchiveValue::array();
                                              k["capabilities"] = ArchiveValue::array();
                                          },
                                          [](const auto& h) {
                                              EXPECT_TRUE(h.readablePolicySchemas().empty());
                                              EXPECT_TRUE(h.capabilities().empty());
                                          }),
            decodes<PolicyServiceHelloV1>("mode of 65537 bytes", set("mode", utf8Text(65537)),
                                          [](const auto& h) { EXPECT_FALSE(h.mode().has_value()); }),
            decodes<PolicyServiceHelloV1>("mode missing", drop("mode"),
                                          [](const auto& h) { EXPECT_FALSE(h.mode().has_value()); }),
            decodes<PolicyServiceHelloV1>("mode a number", set("mode", 1),
                                          [](const auto& h) { EXPECT_FALSE(h.mode().has_value()); }),
            decodes<PolicyServiceHelloV1>("phase no phase value", set("phase", "Sleeping"),
                                          [](const auto& h) { EXPECT_EQ(h.phase(), "Sleeping"); }),
            decodes<PolicyServiceHelloV1>("no integers",
                                          [](ArchiveValue& k) {
                                              // The baseline has -1, 47, 9 and 4 here, so four
                                              // zeros show that each missing number gets the
                                              // default.
                                              for (auto key : {"selected_minor", "service_build", "session_revision",
                                                               "store_generation"}) {
                                                  k.erase(key);
                                              }
                                          },
                                          [](const auto& h) {
                                              EXPECT_EQ(h.selectedMinor(), 0);
                                              EXPECT_EQ(h.serviceBuild(), 0);
                                              EXPECT_EQ(h.sessionRevision(), 0);
                                              EXPECT_EQ(h.storeGeneration(), 0);
                                          }),
        });
}

TEST(StatusMessages, StatusRequestNeedsOnlyARequestID) {
    const PolicyStatusRequestV1 request(kUUID);
    EXPECT_EQ(roundTrip(request), request);
    // The ID must be present and at most 65536 bytes, but its content isn't checked, so an empty
    // one decodes.
    checkEdits<PolicyStatusRequestV1>(
        request, {
                     refused<PolicyStatusRequestV1>("no request_id", drop("request_id")),
                     refused<PolicyStatusRequestV1>("65537 bytes", set("request_id", utf8Text(65537))),
                     decodes<PolicyStatusRequestV1>("empty request_id", set("request_id", ""),
                                                    [](const auto& r) { EXPECT_EQ(r.requestID(), ""); }),
                 });
}

TEST(StatusMessages, OperationResultNullsAndDeadlineMagnitude) {
    const PolicyOperationResultV1 none(PolicyResultCode::busy, std::nullopt, 0, 1, std::nullopt, 0);
    const ArchiveValue archived = platform::xpc::archive(none);
    // Absent identifiers keep their keys and hold null, instead of being left out.
    EXPECT_TRUE(archived["keys"]["session_id"].is_null());
    EXPECT_TRUE(archived["keys"]["transaction_id"].is_null());
    EXPECT_EQ(roundTrip(none), none);
    EXPECT_EQ(none.result(), "busy");

    const PolicyOperationResultV1 full(PolicyResultCode::ok, kUUID, 5, 6, kUUID, 123);
    EXPECT_EQ(roundTrip(full), full);

    // 2^63 + 1 travels as -(2^63 - 1) and reads back as its magnitude, 2^63 - 1.
    const PolicyOperationResultV1 high(PolicyResultCode::ok, std::nullopt, 0, 0, std::nullopt,
                                       (std::uint64_t{1} << 63) + 1);
    // The bits of 2^63 + 1 read as signed are -(2^63 - 1), which is minus the largest signed
    // value.
    EXPECT_EQ(platform::xpc::archive(high)["keys"]["deadline_continuous_ns"],
              ArchiveValue(-std::numeric_limits<std::int64_t>::max()));
    // The trip loses information above 2^63, so the decoded object is not compared with the
    // original as in the other round trips.
    EXPECT_EQ(roundTrip(high)->deadlineContinuousNS(), (std::uint64_t{1} << 63) - 1);

    using R = PolicyOperationResultV1;
    // Only the result text is required, and an unknown one such as "maybe" is kept. A spoiled
    // session or transaction ID reads as absent while the rest still decodes. A negative deadline
    // gives its magnitude: -5 becomes 5, and the most negative value becomes 2^63.
    checkEdits<R>(
        full,
        {
            refused<R>("no result", drop("result")),
            refused<R>("result 65537 bytes", set("result", utf8Text(65537))),
            decodes<R>("deadline -5", set("deadline_continuous_ns", -5),
                       [](const R& r) { EXPECT_EQ(r.deadlineContinuousNS(), 5u); }),
            decodes<R>("deadline most negative", set("deadline_continuous_ns", std::numeric_limits<std::int64_t>::min()),
                       [](const R& r) { EXPECT_EQ(r.deadlineContinuousNS(), std::uint64_t{1} << 63); }),
            decodes<R>("session_id not text", set("session_id", 4),
                       [](const R& r) { EXPECT_FALSE(r.sessionID().has_value()); }),
            decodes<R>("transaction_id 65537 bytes", set("transaction_id", utf8Text(65537)),
                       [](const R& r) { EXPECT_FALSE(r.transactionID().has_value()); }),
            decodes<R>("result no result code", set("result", "maybe"),
                       [](const R& r) { EXPECT_EQ(r.result(), "maybe"); }),
        });
}

TEST(StatusMessages, StatusResponseBitsDefaultsAndPresenceGating) {
    const auto status = statusResponse();
    // Remaining time keeps its bits: the largest unsigned value travels as -1 and comes back
    // whole. The operation result's deadline differs, since there -1 would read as 1. Sharing one
    // conversion between the two fields would break one of them.
    EXPECT_EQ(platform::xpc::archive(status)["keys"]["remaining_ms"], ArchiveValue(-1));
    const auto back = roundTrip(status);
    EXPECT_EQ(back, status);
    EXPECT_EQ(back->remainingMS(), kMax64);
    // The opposite extreme to the baseline, with all optional values absent and the times at zero.
    const PolicyStatusResponseV1 idle(PolicyResultCode::ok, PolicyPhase::idle, std::nullopt, std::nullopt, 0, 1, 47,
                                      PolicyServiceHealth::setupRequired, 0, 0, false, std::nullopt, std::nullopt, 0,
                                      std::nullopt);
    EXPECT_EQ(roundTrip(idle), idle);

    using S = PolicyStatusResponseV1;
    // Result, phase and health must be present as text of at most 65536 bytes, yet their words
    // aren't checked, so the health "sleepy" comes through. Mode, goal and the timing texts are
    // optional.
    checkEdits<S>(
        status,
        {
            refused<S>("no result", drop("result")),
            refused<S>("no phase", drop("phase")),
            refused<S>("no health", drop("health")),
            refused<S>("phase 65537 bytes", set("phase", utf8Text(65537))),
            decodes<S>("no timing keys",
                       [](ArchiveValue& k) {
                           // A reply without any timing keys still decodes. The two texts read as
                           // absent, but the finish time isn't optional and reads as 0.
                           k.erase("timing_mode");
                           k.erase("finish_at_utc_ms");
                           k.erase("time_source");
                       },
                       [](const S& s) {
                           EXPECT_FALSE(s.timingMode().has_value());
                           EXPECT_FALSE(s.timeSource().has_value());
                           EXPECT_EQ(s.finishAtUTCMS(), 0u);
                       }),
            decodes<S>("timing_mode null", set("timing_mode", nullptr),
                       [](const S& s) { EXPECT_FALSE(s.timingMode().has_value()); }),
            decodes<S>("no mode and no goal",
                       [](ArchiveValue& k) {
                           // The phase is checked as well, to show that losing the optional texts
                           // leaves the required ones alone.
                           k.erase("mode");
                           k.erase("goal");
                       },
                       [](const S& s) {
                           EXPECT_FALSE(s.mode().has_value());
                           EXPECT_FALSE(s.goal().has_value());
                           EXPECT_EQ(s.phase(), "active");
                       }),
            decodes<S>("health no health value", set("health", "sleepy"),
                       [](const S& s) { EXPECT_EQ(s.health(), "sleepy"); }),
            decodes<S>("no numbers and flag",
                       [](ArchiveValue& k) {
                           // Missing numbers read as 0 and a missing flag as false, so details
                           // count as authorized only when the reply says so. The baseline has
                           // true and non-zero values here. The row after this one covers the
                           // planned duration, which keeps its bits like the remaining time: -1
                           // reads as 2^64 - 1.
                           for (auto key : {"remaining_ms", "planned_duration_ms", "details_authorized",
                                            "service_build", "session_revision", "store_generation"}) {
                               k.erase(key);
                           }
                       },
                       [](const S& s) {
                           EXPECT_EQ(s.remainingMS(), 0u);
                           EXPECT_EQ(s.plannedDurationMS(), 0u);
                           EXPECT_FALSE(s.detailsAuthorized());
                           EXPECT_EQ(s.serviceBuild(), 0);
                       }),
            decodes<S>("planned -1", set("planned_duration_ms", -1),
                       [](const S& s) { EXPECT_EQ(s.plannedDurationMS(), kMax64); }),
        });
}

// Guardian under maintenance names the holder it recorded in keys of their own, written only when it
// knows one: a reply without them (an older Guardian) reads as no holder, and a peer that does not
// know them reads the rest as before. A uid or time that is not a number in its range is not said,
// rather than read as root or 1970.
TEST(StatusMessages, StatusResponseCarriesTheMaintenanceHolderOnlyWhenGuardianNamesOne) {
    const auto plain = statusResponse();
    const auto plainKeys = platform::xpc::archive(plain)["keys"];
    // Looks at key prefixes instead of four fixed names, so a holder key added later is covered
    // too. Not even a null may be written when there is no holder.
    for (const auto& [key, value] : plainKeys.items()) {
        EXPECT_FALSE(key.starts_with("maintenance_holder")) << key;
    }
    EXPECT_EQ(roundTrip(plain)->maintenanceHolder(), std::nullopt);

    // Builds a status under maintenance that varies only in its holder. The holder is the last
    // constructor argument, which the other tests leave out.
    const auto withHolder = [](std::optional<PolicyMaintenanceHolderV1> holder) {
        return PolicyStatusResponseV1(PolicyResultCode::ok, PolicyPhase::idle, std::nullopt, std::nullopt, 0, 4, 47,
                                      PolicyServiceHealth::maintenance, 0, 0, false, std::nullopt, std::nullopt, 0,
                                      std::nullopt, std::move(holder));
    };
    const PolicyMaintenanceHolderV1 full{"product_update", "product_erase", 501, 1'700'000'000'000};
    // Uid 0 is a real value, root, and must stay distinct from an unknown uid. Testing the number
    // for zero instead of testing for presence would lose it.
    const PolicyMaintenanceHolderV1 root{"corrupt_state_repair", std::nullopt, 0, std::nullopt};
    // The kind alone is enough to make a holder; scope, uid and time can each be unknown.
    const PolicyMaintenanceHolderV1 kindOnly{"data_remove", std::nullopt, std::nullopt, std::nullopt};
    for (const auto& holder : {full, root, kindOnly}) {
        SCOPED_TRACE(holder.kind);
        const auto status = withHolder(holder);
        const auto back = roundTrip(status);
        // Stops here when decoding fails, since the next lines dereference the result.
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, status);
        EXPECT_EQ(back->maintenanceHolder(), holder);
    }
    const auto archived = platform::xpc::archive(withHolder(full))["keys"];
    EXPECT_EQ(archived["maintenance_holder_kind"], ArchiveValue("product_update"));
    EXPECT_EQ(archived["maintenance_holder_scope"], ArchiveValue("product_erase"));
    EXPECT_EQ(archived["maintenance_holder_uid"], ArchiveValue(501));
    EXPECT_EQ(archived["maintenance_holder_since_utc_ms"], ArchiveValue(1'700'000'000'000));
    // An unknown uid leaves its key out, whereas the session ID of an operation result is written
    // as null.
    EXPECT_FALSE(platform::xpc::archive(withHolder(kindOnly))["keys"].contains("maintenance_holder_uid"));

    using S = PolicyStatusResponseV1;
    // Returns the check for one table row. The expected holder is captured by value because the
    // check runs later, from within checkEdits, when the argument is gone. It also confirms that a
    // damaged holder leaves the health text intact.
    const auto holderIs = [](std::optional<PolicyMaintenanceHolderV1> expected) {
        return [expected](const S& s) {
            EXPECT_EQ(s.maintenanceHolder(), expected);
            EXPECT_EQ(s.health(), "maintenance");
        };
    };
    // Copies the full holder and applies one change, so each expectation differs from the baseline
    // in just the field its row spoils. The other fields must survive.
    const auto without = [full](auto change) {
        auto holder = full;
        change(holder);
        return std::optional<PolicyMaintenanceHolderV1>(holder);
    };
    // Shared by the rows with an unusable uid, which all have to give the same holder.
    const auto noUID = without([](auto& h) { h.uid.reset(); });
    // The kind decides whether there is a holder at all: without a usable one, the other three
    // values are dropped even though their keys are still there. Any other bad value loses just
    // itself. A uid must be a number from 0 to 4294967295, so -1, 2^32, the text "501" and null
    // all read as unknown. A negative time is dropped too: -5 isn't turned into 5 as a deadline
    // would be.
    checkEdits<S>(withHolder(full),
                  {
                      decodes<S>("no kind: no holder", drop("maintenance_holder_kind"), holderIs(std::nullopt)),
                      decodes<S>("kind not text: no holder", set("maintenance_holder_kind", 3), holderIs(std::nullopt)),
                      decodes<S>("kind 65537 bytes: no holder", set("maintenance_holder_kind", utf8Text(65537)),
                                 holderIs(std::nullopt)),
                      decodes<S>("unknown kind kept as text", set("maintenance_holder_kind", "moving_house"),
                                 holderIs(without([](auto& h) { h.kind = "moving_house"; }))),
                      decodes<S>("uid -1", set("maintenance_holder_uid", -1), holderIs(noUID)),
                      decodes<S>("uid 2^32", set("maintenance_holder_uid", std::int64_t{1} << 32), holderIs(noUID)),
                      decodes<S>("uid as text", set("maintenance_holder_uid", "501"), holderIs(noUID)),
                      decodes<S>("uid null", set("maintenance_holder_uid", nullptr), holderIs(noUID)),
                      decodes<S>("uid 4294967295", set("maintenance_holder_uid", std::int64_t{4294967295}),
                                 holderIs(without([](auto& h) { h.uid = 4294967295U; }))),
                      decodes<S>("since -5", set("maintenance_holder_since_utc_ms", -5),
                                 holderIs(without([](auto& h) { h.sinceUTCMS.reset(); }))),
                      decodes<S>("scope not text", set("maintenance_holder_scope", false),
                                 holderIs(without([](auto& h) { h.scope.reset(); }))),
                  });
}

} // namespace
} // namespace quenlith::policy
