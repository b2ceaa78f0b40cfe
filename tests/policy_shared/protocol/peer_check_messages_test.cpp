/*
 * Sends the peer check messages through an archive and CBOR and back, and sets down which damaged
 * archives their decoding refuses. Tests build a message, compare it with what roundTrip returns,
 * then hand checkEdits a table of edits to that message's keys. A missing required text or an
 * oversized one must give no object, while absent numbers and an absent flag fall back to zero and
 * false.
 */
#include <gtest/gtest.h>

#include "policy_shared/protocol/policy_peer_check_messages.hpp"
#include "protocol_test_support.hpp"

namespace quenlith::policy {
namespace {

using namespace testing;

TEST(PeerCheckMessages, TheQuestionNeedsItsTwoTextsAndReadsAbsentNumbersAsZero) {
    const PolicyPeerCheckRequestV1 request(kUUID, 4242, 987654321, "com.quenlith.runtime");
    EXPECT_EQ(roundTrip(request), request);
    // Each row edits a fresh archive of the request, so one edit never carries into the next. The
    // 65537-byte text is one byte longer than the longest single text that xpc_coding_test.cpp
    // shows being accepted.
    checkEdits<PolicyPeerCheckRequestV1>(
        request, {
                     refused<PolicyPeerCheckRequestV1>("no request_id", drop("request_id")),
                     refused<PolicyPeerCheckRequestV1>("no signing_identifier", drop("signing_identifier")),
                     refused<PolicyPeerCheckRequestV1>("65537 bytes", set("signing_identifier", utf8Text(65537))),
                     decodes<PolicyPeerCheckRequestV1>("no pid or start_identity",
                                                       [](ArchiveValue& keys) {
                                                           // Both numbers go in one edit and the question still
                                                           // decodes. An absent number therefore reads the same
                                                           // as a sent 0.
                                                           keys.erase("pid");
                                                           keys.erase("start_identity");
                                                       },
                                                       [](const auto& r) {
                                                           EXPECT_EQ(r.pid(), 0);
                                                           EXPECT_EQ(r.startIdentity(), 0);
                                                       }),
                 });
}

TEST(PeerCheckMessages, TheInstalledCodeQuestionNeedsAllThreeTexts) {
    const PolicyInstalledCodeRequestV1 request(kUUID, "com.quenlith.app.native-host",
                                               "anchor apple generic and identifier \"com.quenlith.app.native-host\"");
    EXPECT_EQ(roundTrip(request), request);
    checkEdits<PolicyInstalledCodeRequestV1>(
        request, {
                     refused<PolicyInstalledCodeRequestV1>("no request_id", drop("request_id")),
                     refused<PolicyInstalledCodeRequestV1>("no signing_identifier", drop("signing_identifier")),
                     refused<PolicyInstalledCodeRequestV1>("no requirement", drop("requirement")),
                     refused<PolicyInstalledCodeRequestV1>("65537 bytes", set("requirement", utf8Text(65537))),
                 });
}

TEST(PeerCheckMessages, AnAnswerEitherVouchesWithTheCodeOrNamesTheRefusal) {
    const PolicyPeerCheckResultV1 vouched("com.quenlith.app", std::string(64, 'a'), "/opt/Quenlith.app/Contents/MacOS/Quenlith",
                                          "/opt/Quenlith.app");
    EXPECT_EQ(roundTrip(vouched), vouched);
    EXPECT_EQ(vouched.result(), "ok");
    EXPECT_TRUE(vouched.vouched());
    EXPECT_FALSE(vouched.refusal().has_value());

    // The code ok does not mean that the peer was vouched for: this answer has ok together with a
    // refusal, and vouched() is false. Callers have to ask vouched(), not compare result() with
    // "ok".
    const PolicyPeerCheckResultV1 traced(PolicyResultCode::ok, std::string("traced"));
    EXPECT_EQ(roundTrip(traced), traced);
    EXPECT_FALSE(traced.vouched());
    EXPECT_EQ(traced.refusal(), "traced");
    EXPECT_FALSE(traced.cdHash().has_value());

    const PolicyPeerCheckResultV1 limited(PolicyResultCode::rateLimited);
    EXPECT_EQ(roundTrip(limited)->result(), "rate_limited");
    // Dropping only the flag leaves the code's hash and paths in the archive, yet the answer must
    // read as not vouched. The presence of those texts never stands in for the flag.
    checkEdits<PolicyPeerCheckResultV1>(
        vouched, {
                     refused<PolicyPeerCheckResultV1>("no result", drop("result")),
                     decodes<PolicyPeerCheckResultV1>("no vouched flag", drop("vouched"),
                                                      [](const auto& r) { EXPECT_FALSE(r.vouched()); }),
                 });
}

} // namespace
} // namespace quenlith::policy
