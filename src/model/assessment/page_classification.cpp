// Classifying a screenshot against the goal, and clearing the reusable embedding.
#include "model/assessment/assessment_prompts.hpp"
#include "model/assessment/page_assessment.hpp"
#include "platform/clock/clock.hpp"
#include "platform/json/utf8.hpp"

namespace quenlith::model {
namespace {

using platform::json::Value;

// Counted in bytes, not characters; a goal of exactly this size is still accepted.
constexpr std::size_t kMaximumGoalBytes = 16384;

// The error exits of classifyScreenshot go through here, so each one drops the embedding and
// returns no permission verdict beside the message.
ScreenshotAssessment failure(LlamaEngine& engine, std::string_view message) {
    // A failed screenshot's embedding must not be reused.
    engine.invalidateImageComputation();
    return ScreenshotAssessment{Value{{"status", "error"}, {"error", message}}, std::nullopt};
}

// The clock counts uptime, not calendar time, so a reading means something only when subtracted
// from another one.
double secondsNow() {
    return platform::clock::systemClock()->awakeUptimeSeconds();
}

} // namespace

// Checks its input, builds the prompts and grammar, runs the model and parses the answer, leaving
// at the first step that fails. Success is reported only for an answer that parsed.
ScreenshotAssessment classifyScreenshot(std::optional<std::string_view> imageData, std::string_view studyGoal,
                                        const std::optional<neighbours::BrowserAssessmentContext>& assessmentContext,
                                        std::optional<std::string_view> encoderIdentity,
                                        std::optional<std::string> cancellationID, LlamaEngine& engine) {
    const double started = secondsNow();
    // A missing image and an empty one are treated alike, and this comes before the context
    // checks: with both wrong, the capture message is the one returned.
    if (!imageData || imageData->empty()) {
        return failure(engine, "Browser screenshot capture failed");
    }
    // The length is compared first, so an oversized goal is turned down without scanning its bytes
    // for valid UTF-8.
    if (studyGoal.size() > kMaximumGoalBytes || !platform::json::isValidUTF8(studyGoal) ||
        !validBrowserAssessmentContext(assessmentContext)) {
        return failure(engine, "Invalid assessment context");
    }
    // Whether a context is present picks the system prompt here, and the same context goes to the
    // user prompt, the grammar and the parser. All four must agree on the mode, or the answer
    // would be read by rules the model was not given.
    const std::string_view system =
        assessmentContext ? QuenlithConfig::browserPermissionSystemPrompt : QuenlithConfig::classifySystemPrompt;
    const std::string user = browserAssessmentPrompt(assessmentContext, studyGoal);
    const std::string grammar = browserAssessmentGrammar(assessmentContext);
    // The image is passed on as a view, so the caller's bytes must outlive this call.
    // cancellationID is moved from and must not be used afterwards.
    const auto answer = engine.generateArbiter(system, user, imageData, QuenlithConfig::browserAssessmentMaxTokens,
                                               0.0f, grammar, encoderIdentity, std::move(cancellationID));
    if (!answer) {
        return failure(engine, "Local model could not complete a valid assessment");
    }
    // An answer that does not parse gives the same message as no answer at all, so callers cannot
    // tell the two apart.
    const auto assessment = parseBrowserAssessment(*answer, assessmentContext);
    if (!assessment) {
        return failure(engine, "Local model could not complete a valid assessment");
    }
    const double llmMs = (secondsNow() - started) * 1000.0;
    const double totalMs = (secondsNow() - started) * 1000.0;
    ScreenshotAssessment result;
    result.dictionary = Value{
        {"status", "success"},
        {"page", assessment->page},
        {"surface", assessment->surface()},
        {"result", assessment->classification()},
        {"content_format", assessment->contentFormat},
        {"is_feed", assessment->isFeed},
        {"benchmarks", Value{{"llm_ms", llmMs}, {"total_ms", totalMs}}},
    };
    result.permission = assessment->permission;
    return result;
}

// Makes the same engine call as a failed classification does, without needing a failure.
void clearClassificationSessionCaches(LlamaEngine& engine) {
    engine.invalidateImageComputation();
}

} // namespace quenlith::model
