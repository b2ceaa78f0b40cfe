/*
 * Drives screenshot classification and app justification with a fake model, so that the handling
 * around the model can be checked exactly. A test puts an answer into llm.answer, calls the
 * function through an engine, and then looks at two things: the JSON that comes back, and what the
 * fake recorded, such as prompts, grammars, image keys and cache clears. The records add up over a
 * test, so tests that check for a new clear take the count beforehand.
 */
#include "model/assessment/assessment_prompts.hpp"
#include "model/assessment/composed_llama_engine.hpp"
#include "model/assessment/page_assessment.hpp"
#include "model/wrapper/engine_fixture.hpp"

namespace quenlith::model::testing {
namespace {

using neighbours::BrowserAssessmentContext;
using platform::json::Value;

const std::string kScreenshot = "\xff\xd8 jpeg bytes";

class ClassificationTest : public EngineTest {
public:
    void SetUp() override {
        EngineTest::SetUp();
        engine = makeEngine();
    }
    // The fixed arbiter id matters: the cancellation test cancels that same id and then calls
    // classify() with its defaults. Without a context the call runs in goal mode.
    ScreenshotAssessment classify(const std::optional<BrowserAssessmentContext>& context = std::nullopt,
                                  std::string_view goal = "Learn linear algebra",
                                  std::optional<std::string_view> image = kScreenshot) {
        return classifyScreenshot(image, goal, context, "chromium:tab-3", "1c7e3b0a-9d7f-4c55-8f1e-2a6b4d9e0c11",
                                  *engine);
    }
    std::shared_ptr<LlamaEngine> engine;
};

TEST_F(ClassificationTest, SuccessCarriesTheParsedAnswer) {
    llm.answer = [](const FakeLlm::Generation&) { return std::optional<std::string>("PAGE: GATEWAY\nFEED: NO\nFORMAT: REGULAR"); };
    const auto result = classify();
    EXPECT_EQ(result.dictionary["status"], "success");
    EXPECT_EQ(result.dictionary["page"], "GATEWAY");
    // A GATEWAY page is judged NEUTRAL and is its own surface, while a DISTRACTING one, in the
    // permission test below, keeps its name as the result and has the surface CONTENT.
    EXPECT_EQ(result.dictionary["surface"], "GATEWAY");
    EXPECT_EQ(result.dictionary["result"], "NEUTRAL");
    EXPECT_EQ(result.dictionary["content_format"], "REGULAR");
    EXPECT_EQ(result.dictionary["is_feed"], false);
    EXPECT_TRUE(result.dictionary["benchmarks"]["llm_ms"].is_number_float());
    EXPECT_GE(result.dictionary["benchmarks"]["total_ms"].get<double>(),
              result.dictionary["benchmarks"]["llm_ms"].get<double>());
    EXPECT_FALSE(result.dictionary.contains("permission"));
    EXPECT_EQ(result.permission, std::nullopt);

    // The request: goal-mode prompts and grammar, the answer budget, greedy, and the image key.
    const auto calls = llm.generationCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].system, QuenlithConfig::classifySystemPrompt);
    EXPECT_EQ(calls[0].user, "GOAL_JSON:\n{\"goal\":\"Learn linear algebra\"}");
    EXPECT_EQ(calls[0].grammar, std::string(QuenlithConfig::classifyGrammar));
    EXPECT_EQ(calls[0].maxTokens, 96);
    EXPECT_EQ(calls[0].temperature, 0.0f);
    EXPECT_EQ(calls[0].key, LlamaEngine::imageKey("chromium:tab-3", kScreenshot));
    // A success must leave the embedding alone, or the next call on the same image would have to
    // encode it again.
    EXPECT_EQ(llm.count(llm.invalidations) + llm.count(llm.clears), 0);
}

// What the session manager, the backend and the warm-up call: the model's own assessment and
// judgement, never a stand-in answer.
TEST_F(ClassificationTest, TheLocalModelAssessesAndJudgesOnTheWrapper) {
    // Wraps the engine of the fixture, so its calls land in the same fake and the two calls add up
    // to 2 at the end.
    ComposedLlamaEngine local(engine);
    llm.answer = [](const FakeLlm::Generation&) { return std::optional<std::string>("PAGE: GATEWAY\nFEED: NO\nFORMAT: REGULAR"); };
    const auto result = local.classifyScreenshot(kScreenshot, "Learn linear algebra", std::nullopt, "chromium:tab-3", std::nullopt);
    EXPECT_EQ(result.dictionary["status"], "success");
    EXPECT_EQ(result.dictionary["page"], "GATEWAY");
    ASSERT_EQ(llm.generationCalls().size(), 1u);
    EXPECT_EQ(llm.generationCalls()[0].key, LlamaEngine::imageKey("chromium:tab-3", kScreenshot));

    llm.answer = [](const FakeLlm::Generation&) { return std::optional<std::string>("yes, the compiler is needed"); };
    EXPECT_EQ(local.justifyAppWithLLM("Terminal", "I need to compile", "Ship the release"),
              (Value{{"approved", true}, {"response", "yes, the compiler is needed"}}));
    EXPECT_EQ(llm.generationCalls().size(), 2u);
}

TEST_F(ClassificationTest, PermissionModeReturnsTheAccessVerdict) {
    llm.answer = [](const FakeLlm::Generation&) {
        return std::optional<std::string>("PAGE: DISTRACTING\nFEED: YES\nFORMAT: REGULAR\nACCESS: NEW_TASK");
    };
    const auto result = classify(BrowserAssessmentContext{"explanation", "I need this talk for my thesis", {}});
    EXPECT_EQ(result.dictionary["status"], "success");
    EXPECT_EQ(result.dictionary["result"], "DISTRACTING");
    EXPECT_EQ(result.dictionary["surface"], "CONTENT");
    EXPECT_EQ(result.dictionary["is_feed"], true);
    EXPECT_EQ(result.permission, (neighbours::BrowserPermissionAssessment{"NEW_TASK", ""}));
    const auto calls = llm.generationCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].system, QuenlithConfig::browserPermissionSystemPrompt);
    EXPECT_TRUE(calls[0].user.starts_with("PERMISSION_CONTEXT_JSON:\n"));
    // Explanation mode closes the grammar with NEW_TASK and DENIED, so the model can produce the
    // verdict used above.
    EXPECT_TRUE(calls[0].grammar->ends_with("\"NEW_TASK\" | \"DENIED\""));
}

// Every error answers {"status": "error", "error": ...} and drops the reusable embedding.
TEST_F(ClassificationTest, ErrorsDropTheEmbedding) {
    // The limit counts bytes and is inclusive. With 16384 bytes the goal passes and the nonsense
    // answer causes the model error; with 16385 the context error comes first and the model is not
    // asked.
    const std::string goalAtLimit(16384, 'g');
    const std::string goalOverLimit(16385, 'g');
    const struct {
        const char* name;
        std::optional<std::string_view> image;
        std::string goal;
        std::optional<BrowserAssessmentContext> context;
        // No value makes the fake give no answer at all, which differs from an empty answer. The
        // cases that fail on image, goal or context do not reach it.
        std::optional<std::string> answer;
        const char* error;
    } cases[] = {
        {"no image", std::nullopt, "goal", std::nullopt, "", "Browser screenshot capture failed"},
        {"empty image", std::string_view(), "goal", std::nullopt, "", "Browser screenshot capture failed"},
        {"goal over 16384 bytes", kScreenshot, goalOverLimit, std::nullopt, "", "Invalid assessment context"},
        {"goal not UTF-8", kScreenshot, "\xc3", std::nullopt, "", "Invalid assessment context"},
        {"invalid context", kScreenshot, "goal", BrowserAssessmentContext{"check", "", {}}, "",
         "Invalid assessment context"},
        {"no answer", kScreenshot, "goal", std::nullopt, std::nullopt,
         "Local model could not complete a valid assessment"},
        {"answer outside the grammar", kScreenshot, "goal", std::nullopt, "PAGE: GATEWAY",
         "Local model could not complete a valid assessment"},
        {"goal of exactly 16384 bytes is read", kScreenshot, goalAtLimit, std::nullopt, "nonsense",
         "Local model could not complete a valid assessment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        llm.answer = [&c](const FakeLlm::Generation&) { return c.answer; };
        const int before = llm.count(llm.clears);
        const auto result = classifyScreenshot(c.image, c.goal, c.context, "id", std::nullopt, *engine);
        EXPECT_EQ(result.dictionary, (Value{{"status", "error"}, {"error", c.error}}));
        EXPECT_EQ(result.permission, std::nullopt);
        // The first five cases fail before a model is loaded, so there is no embedding to clear.
        // The clears are compared with greater-than, as the first case that loads may also carry
        // out an invalidation left pending by the earlier ones.
        if (llm.loadCalls().empty()) {
            continue; // nothing loaded yet: the invalidation stays pending
        }
        EXPECT_GT(llm.count(llm.clears), before);
    }
    // Of the eight cases five stop at the checks; the missing answer, the answer cut after one
    // line and the goal at the limit reach the model.
    EXPECT_EQ(llm.generationCalls().size(), 3u);
}

TEST_F(ClassificationTest, CancelledClassificationFailsWithoutRunningTheModel) {
    // Loading first makes the clear visible at once. It also accounts for the single generation
    // counted below, so classify itself adds none.
    ASSERT_TRUE(loadByGenerating(*engine).has_value());
    engine->cancelArbiter("1c7e3b0a-9d7f-4c55-8f1e-2a6b4d9e0c11");
    const int clears = llm.count(llm.clears);
    const auto result = classify();
    EXPECT_EQ(result.dictionary,
              (Value{{"status", "error"}, {"error", "Local model could not complete a valid assessment"}}));
    EXPECT_EQ(llm.generationCalls().size(), 1u);
    EXPECT_EQ(llm.count(llm.clears), clears + 1);
    // The caller finishes the identifier's bookkeeping.
    EXPECT_TRUE(engine->arbiterCancellationRequested("1c7e3b0a-9d7f-4c55-8f1e-2a6b4d9e0c11"));
}

TEST_F(ClassificationTest, ClearingSessionCachesInvalidatesTheEmbedding) {
    // With no model loaded the invalidation would only be pending and the count would not move.
    ASSERT_TRUE(loadByGenerating(*engine).has_value());
    const int clears = llm.count(llm.clears);
    clearClassificationSessionCaches(*engine);
    EXPECT_EQ(llm.count(llm.clears), clears + 1);
}

TEST_F(ClassificationTest, JustificationAnswers) {
    // The answer is trimmed at both ends and approves when it then starts with yes, in capitals or
    // not: "\n\n  Yes.  \nmore" becomes "Yes.  \nmore", with the inner blanks kept. A yes further
    // on does not count. An empty answer is a refusal with an empty response, while no answer gets
    // the fixed unavailable text.
    const struct {
        std::optional<std::string> answer;
        bool approved;
        const char* response;
    } cases[] = {
        {"  yes, it is relevant", true, "yes, it is relevant"},
        {"YES\nBecause the editor is needed.\n", true, "YES\nBecause the editor is needed."},
        {"\n\n  Yes.  \nmore", true, "Yes.  \nmore"},
        {"Not sure", false, "Not sure"},
        {"NO", false, "NO"},
        {"The answer is YES", false, "The answer is YES"},
        {"", false, ""},
        {std::nullopt, false, "AI unavailable: local model not ready"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        llm.answer = [&c](const FakeLlm::Generation&) { return c.answer; };
        EXPECT_EQ(justifyAppWithLLM("Terminal", "I need to compile", "Ship the release", *engine),
                  (Value{{"approved", c.approved}, {"response", c.response}}));
    }
    const auto call = llm.generationCalls().back();
    EXPECT_FALSE(call.browser);
    EXPECT_EQ(call.system, "");
    EXPECT_EQ(call.user,
              "A user is in a focus session with the goal: \"Ship the release\"\n\nThey tried to open the app "
              "\"Terminal\" which was blocked. Their justification: \"I need to compile\"\n\nIs this justification "
              "reasonable and directly relevant to their focus goal? Reply with YES or NO.");
    EXPECT_EQ(call.maxTokens, 256);
    EXPECT_EQ(call.grammar, std::nullopt);
    EXPECT_EQ(call.temperature, 0.0f);
}

// A prompt the model's context cannot take is refused before decoding: said as such, not as a model
// that is not ready.
TEST_F(ClassificationTest, JustificationWhosePromptTheContextCannotTake) {
    // The fake gives no answer in both halves. With promptTooLong set the reply tells the user to
    // shorten the reason and adds error_code; without it the same lack of an answer is reported as
    // a model that is not ready.
    llm.answer = [](const FakeLlm::Generation&) { return std::optional<std::string>(); };
    llm.promptTooLong = true;
    EXPECT_EQ(justifyAppWithLLM("Terminal", std::string(4096, 'x'), "Ship the release", *engine),
              (Value{{"approved", false},
                     {"response", "This reason is too long for the local model. Shorten it and try again."},
                     {"error_code", "explanation_too_long"}}));
    llm.promptTooLong = false;
    EXPECT_EQ(justifyAppWithLLM("Terminal", "why", "Ship the release", *engine),
              (Value{{"approved", false}, {"response", "AI unavailable: local model not ready"}}));
}

TEST_F(ClassificationTest, JustificationWithoutAModel) {
    std::filesystem::remove(models.path() / std::string(ModelCatalog::visionModelFile));
    auto empty = makeEngine();
    EXPECT_EQ(justifyAppWithLLM("App", "why", "goal", *empty),
              (Value{{"approved", false}, {"response", "AI unavailable: local model not ready"}}));
}

} // namespace
} // namespace quenlith::model::testing
