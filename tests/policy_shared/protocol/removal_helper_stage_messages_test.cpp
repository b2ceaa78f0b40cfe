/*
 * Checks that the question and the answer about a removal helper stage come back equal from an
 * archive trip, and that decoding gives no object once a required text is missing or the stage is
 * one byte too long.
 */
#include <gtest/gtest.h>

#include "policy_shared/protocol/policy_removal_helper_stage_messages.hpp"
#include "protocol_test_support.hpp"

namespace quenlith::policy {
namespace {

using namespace testing;

TEST(RemovalHelperStageMessages, TheQuestionNeedsItsTwoTexts) {
    const PolicyRemovalHelperStageRequestV1 request(kUUID, "/private/tmp/Quenlith-removal-" + std::string(kUUID));
    EXPECT_EQ(roundTrip(request), request);
    checkEdits<PolicyRemovalHelperStageRequestV1>(
        request, {
                     refused<PolicyRemovalHelperStageRequestV1>("no request_id", drop("request_id")),
                     refused<PolicyRemovalHelperStageRequestV1>("no stage", drop("stage")),
                     refused<PolicyRemovalHelperStageRequestV1>("65537 bytes", set("stage", utf8Text(65537))),
                 });
}

TEST(RemovalHelperStageMessages, TheAnswerCarriesItsResultAndAnyRefusal) {
    const PolicyRemovalHelperStageResultV1 written(PolicyResultCode::ok);
    EXPECT_EQ(roundTrip(written), written);
    EXPECT_EQ(written.result(), "ok");
    EXPECT_FALSE(written.refusal().has_value());
    // The refusal is separate from the result code, so an ok answer can still name one. Reading
    // result() alone would miss it.
    const PolicyRemovalHelperStageResultV1 unsafe(PolicyResultCode::ok, std::string("unsafe_stage"));
    EXPECT_EQ(roundTrip(unsafe), unsafe);
    EXPECT_EQ(roundTrip(PolicyRemovalHelperStageResultV1(PolicyResultCode::rateLimited))->result(), "rate_limited");
    // The refusal is still in the archive here, but it does not make up for the missing result.
    checkEdits<PolicyRemovalHelperStageResultV1>(
        unsafe, {refused<PolicyRemovalHelperStageResultV1>("no result", drop("result"))});
}

} // namespace
} // namespace quenlith::policy
