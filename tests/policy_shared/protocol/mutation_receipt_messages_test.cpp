/*
 * Checks the archive form of the mutation requests, the completion acknowledgement and the
 * completion receipt, along with the conversions to domain values. Each message is built, sent
 * through a round trip and compared, then altered through a table of edits that states which
 * archives are refused and which decode with fallbacks. The receipt tests share one builder and
 * also cover the optional timing, which is carried as JSON in a byte value with its own size
 * limit.
 */
#include <gtest/gtest.h>

#include <limits>

#include "policy_shared/domain/policy_json.hpp"
#include "policy_shared/protocol/policy_completion_receipt_message.hpp"
#include "policy_shared/protocol/policy_mutation_messages.hpp"
#include "protocol_test_support.hpp"

namespace quenlith::policy {
namespace {

using namespace testing;

const PolicyProcessIdentity kIdentity{PolicySignedIdentity{"com.a", "ABCDE12345", "com.a", "identifier \"com.a\""}};

TEST(MutationMessages, MutationRequestAndItsDomainValue) {
    using M = PolicyMutationRequestV1;
    const M stop(kUUID, kDigest, kUUID, 4);
    EXPECT_EQ(roundTrip(stop), stop);
    EXPECT_EQ(stop.domainValue(), (PolicyMutationRequest{kUUID, kDigest, kUUID, 4}));
    // The three texts are required, while a missing revision reads as 0. The digest is not checked
    // for its form, so "xyz" decodes and reaches canonicalRequestSHA256() unchanged.
    checkEdits<M>(stop, {
                            refused<M>("no request_id", drop("request_id")),
                            refused<M>("no canonical_request_sha256", drop("canonical_request_sha256")),
                            refused<M>("no expected_session_id", drop("expected_session_id")),
                            refused<M>("expected_session_id 65537 bytes", set("expected_session_id", utf8Text(65537))),
                            decodes<M>("no revision", drop("expected_session_revision"),
                                       [](const M& m) { EXPECT_EQ(m.expectedSessionRevision(), 0); }),
                            decodes<M>("digest not hexadecimal", set("canonical_request_sha256", "xyz"),
                                       [](const M& m) { EXPECT_EQ(m.canonicalRequestSHA256(), "xyz"); }),
                        });
}

TEST(MutationMessages, IdentityMutationWritesOneFlatKeySet) {
    using I = PolicyIdentityMutationRequestV1;
    const I add(kUUID, kDigest, kUUID, 4, PolicyProcessIdentityV1(kIdentity));
    const ArchiveValue archived = platform::xpc::archive(add);
    EXPECT_EQ(archived["class"], ArchiveValue(I::className));
    // Five keys means the four fields of a plain mutation request plus the identity, all on one
    // level. Nesting the plain request inside would change this count.
    EXPECT_EQ(archived["keys"].size(), 5u);
    const auto back = roundTrip(add);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, add);
    EXPECT_EQ(back->identity().domainValue(), kIdentity);
    // The conversion leaves the identity out: it equals a plain mutation request's.
    EXPECT_EQ(back->domainValue(), PolicyMutationRequestV1(kUUID, kDigest, kUUID, 4).domainValue());

    // The identity is a nested archive, and one of another class or without its kind refuses the
    // whole message. An identity that has its fields in an invalid combination still decodes, but
    // its domainValue() is empty, so callers must test that before using it.
    checkEdits<I>(add,
                  {
                      refused<I>("no identity", drop("identity")),
                      refused<I>("no expected_session_id", drop("expected_session_id")),
                      refused<I>("identity of another class",
                                 set("identity", platform::xpc::archive(PolicyMutationRequestV1("a", "b", "c", 1)))),
                      refused<I>("identity without kind", [](ArchiveValue& k) { k["identity"]["keys"].erase("kind"); }),
                      decodes<I>("identity of no valid shape",
                                 [](ArchiveValue& k) { k["identity"]["keys"]["executable_sha256"] = kDigest; },
                                 [](const I& i) { EXPECT_FALSE(i.identity().domainValue().has_value()); }),
                  });
}

TEST(MutationMessages, CompletionAcknowledgement) {
    using C = PolicyCompletionAckRequestV1;
    // The sequence is a signed number, so -3 has to come back as -3 and not be refused or clamped
    // to 0.
    const C ack(kUUID, kDigest, kUUID, -3);
    EXPECT_EQ(roundTrip(ack)->completionSequence(), -3);
    EXPECT_EQ(roundTrip(ack), ack);
    checkEdits<C>(ack, {
                           refused<C>("no request_id", drop("request_id")),
                           refused<C>("no canonical_request_sha256", drop("canonical_request_sha256")),
                           refused<C>("no session_id", drop("session_id")),
                           decodes<C>("no completion_sequence", drop("completion_sequence"),
                                      [](const C& c) { EXPECT_EQ(c.completionSequence(), 0); }),
                       });
}

// The values are picked to strain the encoding: the owner uid and planned duration have their top
// bit set, and the goal contains a slash and quotes. Without withTiming the optional timing stays
// unset.
PolicyCompletionReceipt receipt(bool withTiming) {
    PolicyCompletionReceipt r;
    r.sessionID = kUUID;
    r.completionSequence = 7;
    r.ownerUID = 4294967294u;
    r.mode = PolicyMode::unstoppable;
    r.goal = "ship it / \"now\"";
    r.plannedDurationMS = std::uint64_t{1} << 63;
    r.actualContinuousFocusMS = 1'499'000;
    r.finalSessionRevision = 12;
    r.reason = PolicyCompletionReason::normalStop;
    r.blockedApplicationCount = 3;
    r.completionWallTimeMS = 1'700'000'000'000;
    if (withTiming) {
        r.timing = PolicySessionTiming{.finishAtUTCMS = 1'700'000'100'000,
                                       .timeSource = PolicyTimeSource::localClockFallback,
                                       .countedContinuousMS = 5};
    }
    return r;
}

// Builds a byte value, which the archive keeps apart from text. The difference matters for timing,
// where a text is ignored but faulty bytes refuse the receipt.
ArchiveValue bytesValue(const std::string& text) {
    return ArchiveValue::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
}

TEST(CompletionReceiptMessage, TimingTravelsAsJSONBytes) {
    const PolicyCompletionReceiptV1 without(receipt(false));
    // An unset timing leaves its key out altogether, unlike the optional fields of other messages
    // that are written as null.
    EXPECT_FALSE(platform::xpc::archive(without)["keys"].contains("timing"));
    const auto backWithout = roundTrip(without);
    ASSERT_TRUE(backWithout.has_value());
    EXPECT_FALSE(backWithout->timingData().has_value());
    EXPECT_FALSE(backWithout->timing().has_value());

    const PolicyCompletionReceiptV1 with(receipt(true));
    const auto back = roundTrip(with);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, with);
    EXPECT_EQ(back->timing(), receipt(true).timing);
    EXPECT_EQ(back->mode(), "unstoppable");
    EXPECT_EQ(back->reason(), "normal_stop");

    // Unsigned values travel with their bits.
    const ArchiveValue keys = platform::xpc::archive(with)["keys"];
    // 4294967294 is 2^32 - 2, which reads as -2 in signed 32 bits. Likewise 2^63 has only the top
    // bit set and becomes the smallest signed 64-bit integer.
    EXPECT_EQ(keys["owner_uid"], ArchiveValue(-2));
    EXPECT_EQ(keys["planned_duration_ms"], ArchiveValue(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(back->ownerUID(), 4294967294u);
    EXPECT_EQ(back->plannedDurationMS(), std::uint64_t{1} << 63);
}

TEST(CompletionReceiptMessage, ArchiveEdits) {
    using R = PolicyCompletionReceiptV1;
    // JSON permits trailing spaces, so padding changes the size but not the value, and the
    // 4096-byte row can expect the original timing. The size asked for must not be below that of
    // timingJSON, or the unsigned subtraction wraps to a huge count.
    const std::string timingJSON = toJSON(*receipt(true).timing).dump();
    // Valid timing JSON padded with spaces to an exact size.
    auto timingOfSize = [&](std::size_t bytes) { return timingJSON + std::string(bytes - timingJSON.size(), ' '); };
    // Timing bytes must hold a valid session timing in at most 4096 bytes, and breaking either
    // rule refuses the whole receipt. A timing of the wrong archive type only counts as absent.
    // The planned duration of -1 comes back with all 64 bits set, which is 18446744073709551615.
    checkEdits<R>(
        R(receipt(true)),
        {
            refused<R>("no session_id", drop("session_id")),
            refused<R>("no mode", drop("mode")),
            refused<R>("no goal", drop("goal")),
            refused<R>("no reason", drop("reason")),
            refused<R>("goal 65537 bytes", set("goal", utf8Text(65537))),
            refused<R>("timing 4097 bytes", set("timing", bytesValue(timingOfSize(4097)))),
            refused<R>("timing not a session timing", set("timing", bytesValue("{\"schema\":1}"))),
            refused<R>("timing not JSON", set("timing", bytesValue("\xff"))),
            decodes<R>("timing 4096 bytes", set("timing", bytesValue(timingOfSize(4096))),
                       [&](const R& r) { EXPECT_EQ(r.timing(), receipt(true).timing); }),
            decodes<R>("timing a text", set("timing", "not bytes"),
                       [](const R& r) { EXPECT_FALSE(r.timingData().has_value()); }),
            decodes<R>("goal 65536 bytes", set("goal", utf8Text(65536)),
                       [](const R& r) { EXPECT_EQ(r.goal().size(), 65536u); }),
            decodes<R>("mode no mode value", set("mode", "relaxed"),
                       [](const R& r) { EXPECT_EQ(r.mode(), "relaxed"); }),
            decodes<R>("no completion_sequence", drop("completion_sequence"),
                       [](const R& r) { EXPECT_EQ(r.completionSequence(), 0); }),
            decodes<R>("planned -1", set("planned_duration_ms", -1),
                       [](const R& r) { EXPECT_EQ(r.plannedDurationMS(), 18446744073709551615u); }),
        });
}

} // namespace
} // namespace quenlith::policy
