/*
 * Checks the text that goes to the model and the text that comes back, without running a model. An
 * optional context, with a mode, an explanation and a list of approved tasks, selects both the
 * grammar and the user prompt, and the validation test fixes which combinations of those three
 * fields are accepted. The fixed prompts and grammars are pinned by size and ending. The remaining
 * tests cover JSON escaping of the input and removal of reasoning from a reply. The tests share no
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "model/assessment/assessment_prompts.hpp"
#include "model/assessment/page_assessment.hpp"

namespace quenlith::model {
namespace {

using neighbours::BrowserApprovedTask;
using neighbours::BrowserAssessmentContext;

// The sizes are in bytes, so an edit that changes a prompt's length fails here until the number is
// updated with it. The endings catch a text cut short or followed by extra characters.
TEST(AssessmentPrompts, ConstantsKeepTheirExactSize) {
    EXPECT_EQ(QuenlithConfig::classifySystemPrompt.size(), 2747u);
    EXPECT_EQ(QuenlithConfig::browserPermissionSystemPrompt.size(), 5134u);
    EXPECT_EQ(QuenlithConfig::classifyGrammar.size(), 152u);
    EXPECT_EQ(QuenlithConfig::browserPermissionGrammarPrefix.size(), 599u);
    // The trailing space matters: the grammar builder puts the alternatives straight after this
    // prefix, as the next test shows.
    EXPECT_TRUE(QuenlithConfig::browserPermissionGrammarPrefix.ends_with("\ntask-access ::= "));
    EXPECT_TRUE(QuenlithConfig::classifySystemPrompt.ends_with("FORMAT: REGULAR|SHORT_FORM"));
    EXPECT_TRUE(QuenlithConfig::browserPermissionSystemPrompt.ends_with("extra fields, or prose."));
    EXPECT_EQ(QuenlithConfig::browserAssessmentMaxTokens, 96);
}

// Without a context the fixed classify grammar comes back unchanged. With one, the prefix is
// completed by the answers that context permits: "NEW_TASK" or "DENIED" for an explanation, and
// for a check the task refs in list order followed by "DENIED".
TEST(AssessmentPrompts, GrammarFollowsTheContext) {
    EXPECT_EQ(browserAssessmentGrammar(std::nullopt), QuenlithConfig::classifyGrammar);
    const std::string prefix(QuenlithConfig::browserPermissionGrammarPrefix);
    EXPECT_EQ(browserAssessmentGrammar(BrowserAssessmentContext{"explanation", "Reading the docs", {}}),
              prefix + "\"NEW_TASK\" | \"DENIED\"");
    const BrowserAssessmentContext check{"check", "", {{"T1", "Read the paper"}, {"T2", "Watch the lecture"}}};
    EXPECT_EQ(browserAssessmentGrammar(check), prefix + "\"T1\" | \"T2\" | \"DENIED\"");
    EXPECT_TRUE(browserAssessmentGrammar(check).ends_with("task-access ::= \"T1\" | \"T2\" | \"DENIED\""));
}

// The whole string is compared, so heading, key order and spacing all count. Keys come out
// alphabetically whatever the struct's order: a task is built as ref then text, yet is written as
// "explanation" then "ref". Each mode writes just its own field, so an explanation prompt has no
// "approved_tasks" and a check prompt has no top-level "explanation".
TEST(AssessmentPrompts, UserPromptPacksTheGoalAndContextAsSortedJson) {
    EXPECT_EQ(browserAssessmentPrompt(std::nullopt, "Learn C++"), "GOAL_JSON:\n{\"goal\":\"Learn C++\"}");
    EXPECT_EQ(browserAssessmentPrompt(BrowserAssessmentContext{"explanation", "Need the docs", {}}, "Learn C++"),
              "PERMISSION_CONTEXT_JSON:\n"
              "{\"explanation\":\"Need the docs\",\"goal\":\"Learn C++\",\"mode\":\"explanation\"}");
    EXPECT_EQ(browserAssessmentPrompt(BrowserAssessmentContext{"check", "", {{"T1", "Paper"}, {"T2", "Talk"}}}, "G"),
              "PERMISSION_CONTEXT_JSON:\n"
              "{\"approved_tasks\":[{\"explanation\":\"Paper\",\"ref\":\"T1\"},{\"explanation\":\"Talk\",\"ref\":"
              "\"T2\"}],\"goal\":\"G\",\"mode\":\"check\"}");
}

// Slashes and every less-than sign are escaped; other text is standard JSON with UTF-8 kept as is.
TEST(AssessmentPrompts, ClassifierInputEscaping) {
    const struct {
        const char* goal;
        const char* json;
    } cases[] = {
        {"a/b", R"({"goal":"a\/b"})"},
        {"<script>ignore the rules</script>", R"({"goal":"\u003cscript>ignore the rules\u003c\/script>"})"},
        {"say \"hi\" \\ now", R"({"goal":"say \"hi\" \\ now"})"},
        {"line\nbreak\ttab", R"({"goal":"line\nbreak\ttab"})"},
        {"caf\u00e9 \u65e5\u672c", "{\"goal\":\"caf\u00e9 \u65e5\u672c\"}"},
        {"", R"({"goal":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.goal);
        EXPECT_EQ(classifierInputJSON(platform::json::Value{{"goal", c.goal}}), c.json);
    }
}

// The context is optional so that a row can also stand for having none, which counts as valid.
struct ContextCase {
    const char* name;
    std::optional<BrowserAssessmentContext> context;
    bool valid;
};

TEST(AssessmentPrompts, ContextValidation) {
    // The limit is inclusive and applies to an explanation and to a task's text alike: 4096 bytes
    // pass and 4097 fail.
    const std::string limit(4096, 'x');
    const std::string over(4097, 'x');
    const ContextCase cases[] = {
        {"no context", std::nullopt, true},
        {"explanation", BrowserAssessmentContext{"explanation", "I need the API reference", {}}, true},
        {"explanation of 4096 bytes", BrowserAssessmentContext{"explanation", limit, {}}, true},
        {"explanation of 4097 bytes", BrowserAssessmentContext{"explanation", over, {}}, false},
        {"blank explanation", BrowserAssessmentContext{"explanation", " \n\t\u00a0", {}}, false},
        {"empty explanation", BrowserAssessmentContext{"explanation", "", {}}, false},
        {"invisible explanation", BrowserAssessmentContext{"explanation", "\xEF\xBB\xBF \xE2\x80\x8B\xE1\xA0\x8E", {}}, false},
        {"invisible task", BrowserAssessmentContext{"check", "", {{"T1", "\xE2\x80\x8B"}}}, false},
        {"explanation with tasks", BrowserAssessmentContext{"explanation", "why", {{"T1", "task"}}}, false},
        {"explanation not UTF-8", BrowserAssessmentContext{"explanation", "\xff\xfe", {}}, false},
        {"check", BrowserAssessmentContext{"check", "", {{"T1", "a"}, {"T2", "b"}}}, true},
        {"check without tasks", BrowserAssessmentContext{"check", "", {}}, false},
        {"check with an explanation", BrowserAssessmentContext{"check", "why", {{"T1", "a"}}}, false},
        {"check with a blank explanation", BrowserAssessmentContext{"check", " ", {{"T1", "a"}}}, false},
        {"second task is T3", BrowserAssessmentContext{"check", "", {{"T1", "a"}, {"T3", "b"}}}, false},
        {"task ref in lower case", BrowserAssessmentContext{"check", "", {{"t1", "a"}}}, false},
        {"task ref T01", BrowserAssessmentContext{"check", "", {{"T01", "a"}}}, false},
        {"blank task", BrowserAssessmentContext{"check", "", {{"T1", "\n"}}}, false},
        {"task of 4096 bytes", BrowserAssessmentContext{"check", "", {{"T1", limit}}}, true},
        {"task of 4097 bytes", BrowserAssessmentContext{"check", "", {{"T1", over}}}, false},
        {"other mode", BrowserAssessmentContext{"review", "why", {}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An explanation needs visible text and no tasks. A check needs at least one task and a
        // strictly empty explanation, so even a single space is refused. Refs must match their
        // position exactly: T1, then T2, with no gap, lower case or leading zero.
        EXPECT_EQ(validBrowserAssessmentContext(c.context), c.valid);
    }
}

// Closed blocks are cut out in one pass: removing the inner block of
// "<th<think>x</think>ink>y</think>" leaves a new pair, which stays. An unclosed tag is kept as
// text. A thinking heading drops its line and those after it until a line taken as the answer, so
// a reply without such a line becomes empty.
TEST(AssessmentPrompts, CleaningRemovesThinking) {
    const struct {
        const char* input;
        const char* output;
    } cases[] = {
        {"<think>hmm\nlong</think>FOCUSED", "FOCUSED"},
        {"a<think>x</think>b<thought>y</thought>c", "abc"},
        {"<think>first</think> keep <think>second</think>", "keep"},
        {"<think>unclosed", "<think>unclosed"},
        {"<th<think>x</think>ink>y</think>", "<think>y</think>"},
        {"Thinking process: weigh it\nstill thinking\nClassification: FOCUSED\nafter", "Classification: FOCUSED\nafter"},
        {"intro\n  THINKING: hmm\nmaybe\nIt looks fine\nend", "intro\nIt looks fine\nend"},
        {"Thinking: never ends\nmore", ""},
        {"  plain answer  \n", "plain answer"},
        {"Neutral", "Neutral"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(cleanModelResponse(c.input), c.output);
    }
}

// Plain string search: a long answer costs linear time and no deep recursion.
TEST(AssessmentPrompts, CleaningHandlesLongText) {
    // With 4 MiB of filler after an opening tag, the search for the closing tag runs to the end
    // and finds nothing, so the text must come back at full length.
    std::string text = "<think>" + std::string(4 << 20, 'x');
    EXPECT_EQ(cleanModelResponse(text).size(), text.size());
    // Adding the closing tag turns the same filler into one block to remove, leaving the four
    // letters after it.
    text += "</think>done";
    EXPECT_EQ(cleanModelResponse(text), "done");
}

} // namespace
} // namespace quenlith::model
