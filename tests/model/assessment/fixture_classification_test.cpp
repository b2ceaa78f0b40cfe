/*
 * Runs the classifier over the real llama runtime functions and the generated models, and looks
 * into the runtime to see what was reused. SetUp wraps the load function so that the handle the
 * engine gets is also kept in handle_; state() reads it for the encoder run count and the key of
 * the held image. The tests classify the same screenshot repeatedly and compare the outcomes, and
 * the second one cancels from within a diagnostic line. state() is for use after a first
 * classification, since the handle is null until a model is loaded.
 */
#include <gtest/gtest.h>

#include <regex>

#include "model/assessment/page_assessment.hpp"
#include "model/llama/llm_diagnostics.hpp"
#include "model/llama/runtime_test_support.hpp"
#include "platform/clock/clock.hpp"
#include "platform/dispatch/virtual_dispatcher.hpp"
#include "support/model_fixtures/model_fixtures.hpp"

namespace quenlith::model {
namespace {

using neighbours::BrowserAssessmentContext;
using llama::testing::DiagnosticCapture;
using llama::testing::ScopedEnv;

// The engine over the real runtime layer and the generated model pack. Random weights answer
// differently on different processors: the tests check that answers keep to the grammar and repeat,
// never which label comes out.
class FixtureClassification : public ::testing::Test {
public:
    void SetUp() override {
        LlamaEngine::Dependencies deps;
        deps.llm = llama::llmRuntimeFunctions();
        // Copied before the member is replaced, so the wrapper calls the real function and not
        // itself.
        const auto realLoad = deps.llm.load;
        deps.llm.load = [this, realLoad](const char* m, const char* p, std::int32_t g, std::int32_t c, std::int32_t t) {
            handle_ = realLoad(m, p, g, c, t);
            return handle_;
        };
        deps.modelsDirectory = quenlith::testing::modelFixtureDirectory().string();
        // Answers for these two names and hides the rest, so the settings of the host do not reach
        // the engine this way. With one thread the floating-point sums are not split differently
        // from run to run, which helps repeated answers to match.
        deps.environment = [](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "QUENLITH_LLM_THREADS") {
                return "1";
            }
            if (std::string_view(name) == "QUENLITH_IMG_TOKENS") {
                return "64";
            }
            return std::nullopt;
        };
        deps.processorCount = 1;
        deps.logSink = std::make_shared<platform::log::CapturingSink>();
        deps.dispatcher = std::make_shared<platform::dispatch::VirtualDispatcher>();
        deps.clock = platform::clock::systemClock();
        engine_ = std::make_shared<LlamaEngine>(std::move(deps));
    }
    llama::LlmHandleState state() const { return llama::llm_handle_state(handle_); }

    // The same budget as deps.environment gives, here in the process environment; keep the two
    // equal. Declared before engine_, it is set before the engine exists and outlasts that member.
    ScopedEnv budget_{"QUENLITH_IMG_TOKENS", "64"};
    DiagnosticCapture quiet_;
    std::shared_ptr<LlamaEngine> engine_;
    llama::LlmHandle* handle_ = nullptr;
    const std::string screenshot_ = quenlith::testing::fixtureImage(400, 300, 5);
};

bool keepsToThePageGrammar(const ScreenshotAssessment& result, bool permissionMode) {
    const auto& d = result.dictionary;
    // An error dictionary holds only status and error, so the labels are looked up after this
    // test.
    if (d["status"] != "success") {
        return false;
    }
    const std::regex page("UNCLEAR|GATEWAY|FOCUSED|DISTRACTING");
    const bool shaped = std::regex_match(d["page"].get<std::string>(), page) && d["is_feed"].is_boolean() &&
                        (d["content_format"] == "REGULAR" || d["content_format"] == "SHORT_FORM");
    // Page and verdict have to agree. In permission mode a verdict is absent exactly when the page
    // is UNCLEAR: UNCLEAR without one gives true == true, FOCUSED without one gives false == true
    // and fails. In goal mode no verdict may appear.
    const bool permissionAsExpected = permissionMode ? (d["page"] == "UNCLEAR") == !result.permission.has_value()
                                                     : !result.permission.has_value();
    return shaped && permissionAsExpected;
}

TEST_F(FixtureClassification, AnswersInTheGrammarInBothModesAndRepeats) {
    const std::string goal = "Study <b>linear algebra</b> at https://example.org/course";
    const auto first = classifyScreenshot(screenshot_, goal, std::nullopt, "chromium:tab-1", std::nullopt, *engine_);
    EXPECT_TRUE(keepsToThePageGrammar(first, false)) << first.dictionary.dump();
    const auto again = classifyScreenshot(screenshot_, goal, std::nullopt, "chromium:tab-1", std::nullopt, *engine_);
    // Compared label by label and not as whole dictionaries, because a success also carries
    // timings that may differ between runs.
    EXPECT_EQ(again.dictionary["page"], first.dictionary["page"]);
    EXPECT_EQ(again.dictionary["is_feed"], first.dictionary["is_feed"]);
    EXPECT_EQ(again.dictionary["content_format"], first.dictionary["content_format"]);
    EXPECT_EQ(state().imageEncoderRuns, 1u) << "the same screenshot under the same identity is encoded once";

    const std::optional<BrowserAssessmentContext> contexts[] = {
        BrowserAssessmentContext{"explanation", "I need this lecture for tomorrow's exam", {}},
        BrowserAssessmentContext{"check", "", {{"T1", "Watch the course's lecture 4"}, {"T2", "Read the notes"}}},
    };
    for (const auto& context : contexts) {
        SCOPED_TRACE(context->mode);
        const auto result = classifyScreenshot(screenshot_, goal, context, "chromium:tab-1", std::nullopt, *engine_);
        EXPECT_TRUE(keepsToThePageGrammar(result, true)) << result.dictionary.dump();
        const auto repeated = classifyScreenshot(screenshot_, goal, context, "chromium:tab-1", std::nullopt, *engine_);
        EXPECT_EQ(repeated.dictionary["page"], result.dictionary["page"]) << repeated.dictionary.dump();
        EXPECT_EQ(repeated.dictionary["is_feed"], result.dictionary["is_feed"]);
        EXPECT_EQ(repeated.dictionary["content_format"], result.dictionary["content_format"]);
        EXPECT_EQ(repeated.permission, result.permission)
            << (result.permission ? result.permission->access : "none") << " then "
            << (repeated.permission ? repeated.permission->access : "none");
    }
}

TEST_F(FixtureClassification, CancelledClassificationFailsAndDropsTheEmbedding) {
    const std::string id = "9b2f8c1e-3d4a-4f6b-8e7d-1a2b3c4d5e6f";
    ASSERT_EQ(classifyScreenshot(screenshot_, "Write the report", std::nullopt, "firefox:tab-9", std::nullopt, *engine_)
                  .dictionary["status"],
              "success");
    // A non-empty key shows that an embedding is held, so the empty key after the cancellation
    // means it was dropped.
    ASSERT_EQ(state().imageKey.size(), 64u);

    // Cancelled as the prefill is told, on the classifying thread itself: a canceller of its own could
    // come only after the short answer of the test's model was sampled. A cancellation only raises flags
    // and logs nothing, so it may run inside the line's writer.
    bool cancelled = false;
    DiagnosticCapture watch([&](std::string_view line) {
        // The flag makes this fire once. The watcher lives to the end of the test, so it also sees
        // the prefill of the last classification, which uses the same id and has to succeed.
        if (!cancelled && line.find("vision prefill") != std::string_view::npos) {
            cancelled = true;
            engine_->cancelArbiter(id);
        }
    });
    const auto result = classifyScreenshot(screenshot_, "Write the report", std::nullopt, "firefox:tab-9", id, *engine_);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(result.dictionary,
              (platform::json::Value{{"status", "error"}, {"error", "Local model could not complete a valid assessment"}}));
    EXPECT_EQ(state().imageKey, "");
    // A cancellation stays requested after the classification has ended. It has to be finished
    // before the id is used again, or the call below would be cancelled too.
    engine_->finishArbiterCancellation(id);

    // The next classification of the same screenshot runs the encoder again.
    const auto before = state().imageEncoderRuns;
    EXPECT_EQ(classifyScreenshot(screenshot_, "Write the report", std::nullopt, "firefox:tab-9", id, *engine_)
                  .dictionary["status"],
              "success");
    EXPECT_EQ(state().imageEncoderRuns, before + 1);
}

} // namespace
} // namespace quenlith::model
