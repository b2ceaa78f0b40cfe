/*
 * Feeds fixed model answers to the assessment parser and checks that it accepts or refuses each as
 * a whole. The context given with an answer selects the rules: without one the answer has three
 * lines, PAGE, FEED and FORMAT; with one, a page other than UNCLEAR needs a fourth line, ACCESS,
 * whose allowed values depend on the mode and on the lines before it. A refusal is an empty
 * optional. The last test needs no answer text and maps each page to its classification and
 * surface.
 */
#include <gtest/gtest.h>

#include "model/assessment/page_assessment.hpp"

namespace quenlith::model {
namespace {

using neighbours::BrowserAssessmentContext;

const std::optional<BrowserAssessmentContext> kGoal = std::nullopt;
const std::optional<BrowserAssessmentContext> kExplanation = BrowserAssessmentContext{"explanation", "why", {}};
// T1 and T2 are the references that an ACCESS line may name under this context; T3 is refused as
// not offered.
const std::optional<BrowserAssessmentContext> kCheck = BrowserAssessmentContext{"check", "", {{"T1", "a"}, {"T2", "b"}}};

struct ParseCase {
    const char* name;
    const char* answer;
    const std::optional<BrowserAssessmentContext>* context;
    // No value: refused.
    std::optional<BrowserModelAssessment> expected;
};

// Builds the expected value. A null access means that no verdict is expected, which is not the
// same as a verdict of DENIED.
BrowserModelAssessment assessment(const char* page, const char* format, bool feed, const char* access = nullptr) {
    // Member order is page, format, feed, while an answer has FEED before FORMAT.
    BrowserModelAssessment a{page, format, feed, std::nullopt};
    if (access != nullptr) {
        a.permission = neighbours::BrowserPermissionAssessment{access, ""};
    }
    return a;
}

TEST(AssessmentParser, AcceptsOnlyWhatTheGrammarAllows) {
    // The layout is matched to the byte: a line feed at the end, a carriage return, a second blank
    // or lower case is refused. What ACCESS may say follows the page. GATEWAY takes ORDINARY but
    // not DENIED. FOCUSED takes ORDINARY when it is regular and no feed, or a short-form feed; as
    // a regular feed it refuses ORDINARY and takes NEW_TASK. DISTRACTING does not take ORDINARY.
    // NEW_TASK belongs to explanation mode and task references to check mode.
    const ParseCase cases[] = {
        {"goal gateway", "PAGE: GATEWAY\nFEED: NO\nFORMAT: REGULAR", &kGoal, assessment("GATEWAY", "REGULAR", false)},
        {"goal with trailing line feed", "PAGE: GATEWAY\nFEED: NO\nFORMAT: REGULAR\n", &kGoal, std::nullopt},
        {"goal short feed", "PAGE: DISTRACTING\nFEED: YES\nFORMAT: SHORT_FORM", &kGoal,
         assessment("DISTRACTING", "SHORT_FORM", true)},
        {"goal with access line", "PAGE: FOCUSED\nFEED: NO\nFORMAT: REGULAR\nACCESS: ORDINARY", &kGoal, std::nullopt},
        {"two lines", "PAGE: FOCUSED\nFEED: NO", &kGoal, std::nullopt},
        {"lower case", "PAGE: focused\nFEED: NO\nFORMAT: REGULAR", &kGoal, std::nullopt},
        {"extra blank", "PAGE:  FOCUSED\nFEED: NO\nFORMAT: REGULAR", &kGoal, std::nullopt},
        {"trailing blank", "PAGE: FOCUSED \nFEED: NO\nFORMAT: REGULAR", &kGoal, std::nullopt},
        {"carriage return", "PAGE: FOCUSED\r\nFEED: NO\r\nFORMAT: REGULAR", &kGoal, std::nullopt},
        {"leading blank line", "\nPAGE: FOCUSED\nFEED: NO\nFORMAT: REGULAR", &kGoal, std::nullopt},
        {"lines out of order", "FEED: NO\nPAGE: FOCUSED\nFORMAT: REGULAR", &kGoal, std::nullopt},
        {"unknown page", "PAGE: MAYBE\nFEED: NO\nFORMAT: REGULAR", &kGoal, std::nullopt},
        {"empty", "", &kGoal, std::nullopt},

        {"unclear defers", "PAGE: UNCLEAR\nFEED: NO\nFORMAT: REGULAR", &kExplanation,
         assessment("UNCLEAR", "REGULAR", false)},
        {"unclear with access", "PAGE: UNCLEAR\nFEED: NO\nFORMAT: REGULAR\nACCESS: DENIED", &kExplanation, std::nullopt},
        {"focused without access", "PAGE: FOCUSED\nFEED: NO\nFORMAT: REGULAR", &kExplanation, std::nullopt},
        {"gateway ordinary", "PAGE: GATEWAY\nFEED: YES\nFORMAT: SHORT_FORM\nACCESS: ORDINARY", &kExplanation,
         assessment("GATEWAY", "SHORT_FORM", true, "ORDINARY")},
        {"gateway denied", "PAGE: GATEWAY\nFEED: NO\nFORMAT: REGULAR\nACCESS: DENIED", &kExplanation, std::nullopt},
        {"focused regular ordinary", "PAGE: FOCUSED\nFEED: NO\nFORMAT: REGULAR\nACCESS: ORDINARY", &kExplanation,
         assessment("FOCUSED", "REGULAR", false, "ORDINARY")},
        {"focused regular denied", "PAGE: FOCUSED\nFEED: NO\nFORMAT: REGULAR\nACCESS: DENIED", &kCheck,
         assessment("FOCUSED", "REGULAR", false, "DENIED")},
        {"focused regular new task", "PAGE: FOCUSED\nFEED: NO\nFORMAT: REGULAR\nACCESS: NEW_TASK", &kExplanation,
         std::nullopt},
        {"focused feed ordinary", "PAGE: FOCUSED\nFEED: YES\nFORMAT: REGULAR\nACCESS: ORDINARY", &kExplanation,
         std::nullopt},
        {"focused feed new task", "PAGE: FOCUSED\nFEED: YES\nFORMAT: REGULAR\nACCESS: NEW_TASK", &kExplanation,
         assessment("FOCUSED", "REGULAR", true, "NEW_TASK")},
        {"focused short ordinary", "PAGE: FOCUSED\nFEED: YES\nFORMAT: SHORT_FORM\nACCESS: ORDINARY", &kCheck,
         assessment("FOCUSED", "SHORT_FORM", true, "ORDINARY")},
        {"focused short task", "PAGE: FOCUSED\nFEED: NO\nFORMAT: SHORT_FORM\nACCESS: T2", &kCheck,
         assessment("FOCUSED", "SHORT_FORM", false, "T2")},
        {"distracting ordinary", "PAGE: DISTRACTING\nFEED: NO\nFORMAT: REGULAR\nACCESS: ORDINARY", &kCheck,
         std::nullopt},
        {"distracting task", "PAGE: DISTRACTING\nFEED: NO\nFORMAT: REGULAR\nACCESS: T1", &kCheck,
         assessment("DISTRACTING", "REGULAR", false, "T1")},
        {"distracting denied", "PAGE: DISTRACTING\nFEED: YES\nFORMAT: REGULAR\nACCESS: DENIED", &kExplanation,
         assessment("DISTRACTING", "REGULAR", true, "DENIED")},
        {"task ref in explanation mode", "PAGE: DISTRACTING\nFEED: NO\nFORMAT: REGULAR\nACCESS: T1", &kExplanation,
         std::nullopt},
        {"new task in check mode", "PAGE: DISTRACTING\nFEED: NO\nFORMAT: REGULAR\nACCESS: NEW_TASK", &kCheck,
         std::nullopt},
        {"ref not offered", "PAGE: DISTRACTING\nFEED: NO\nFORMAT: REGULAR\nACCESS: T3", &kCheck, std::nullopt},
        {"access line with trailing line feed", "PAGE: DISTRACTING\nFEED: NO\nFORMAT: REGULAR\nACCESS: T1\n", &kCheck,
         std::nullopt},
        {"access label misspelt", "PAGE: DISTRACTING\nFEED: NO\nFORMAT: REGULAR\nACCES: T1", &kCheck, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two optionals compare equal when both are empty or both hold equal values, so one line
        // covers refusals and accepted answers.
        EXPECT_EQ(parseBrowserAssessment(c.answer, *c.context), c.expected);
    }
}

TEST(AssessmentParser, InvalidContextRefusesEveryAnswer) {
    // The only task is numbered T2, where the tasks of kCheck begin at T1. The answer itself is
    // well formed: the same text is accepted under kExplanation, so the refusal comes from the
    // context.
    const std::optional<BrowserAssessmentContext> broken = BrowserAssessmentContext{"check", "", {{"T2", "a"}}};
    EXPECT_EQ(parseBrowserAssessment("PAGE: UNCLEAR\nFEED: NO\nFORMAT: REGULAR", broken), std::nullopt);
}

TEST(AssessmentParser, ClassificationAndSurfaceOfEachPage) {
    // UNCLEAR and GATEWAY both count as NEUTRAL but keep distinct surfaces, whereas FOCUSED and
    // DISTRACTING share the surface CONTENT and differ in classification.
    const struct {
        const char* page;
        const char* classification;
        const char* surface;
    } cases[] = {
        {"UNCLEAR", "NEUTRAL", "UNCLEAR"},
        {"GATEWAY", "NEUTRAL", "GATEWAY"},
        {"FOCUSED", "FOCUSED", "CONTENT"},
        {"DISTRACTING", "DISTRACTING", "CONTENT"},
    };
    for (const auto& c : cases) {
        const BrowserModelAssessment a{c.page, "REGULAR", false, std::nullopt};
        EXPECT_EQ(a.classification(), c.classification);
        EXPECT_EQ(a.surface(), c.surface);
    }
}

} // namespace
} // namespace quenlith::model
