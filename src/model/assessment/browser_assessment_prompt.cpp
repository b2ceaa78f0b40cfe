// The user prompt, the grammar and the validation of the permission context.
#include <fmt/format.h>

#include "model/assessment/assessment_prompts.hpp"
#include "model/assessment/page_assessment.hpp"
#include "platform/text/white_space.hpp"
#include "platform/json/canonical_writer.hpp"
#include "platform/json/utf8.hpp"

namespace quenlith::model {
namespace {

// Not blank, at most 4096 bytes, and text at all (valid UTF-8).
bool usableExplanation(std::string_view text) {
    // The limit counts bytes, not characters, and is tested first, so the two scans run on bounded
    // text.
    return text.size() <= neighbours::kMaximumExplanationBytes && platform::json::isValidUTF8(text) &&
           !platform::text::isBlank(text);
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    // The search resumes behind each match in the source, so inserted text is not scanned again;
    // replacing "/" by "\/" would otherwise never end. `from` must not be empty, or `at` would
    // stop advancing.
    for (std::size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size()) {
        out.append(text, at, found - at).append(to);
    }
    out.append(text, at, std::string::npos);
    return out;
}

} // namespace

bool validBrowserAssessmentContext(const std::optional<neighbours::BrowserAssessmentContext>& context) {
    if (!context) {
        return true;
    }
    if (context->mode == "explanation") {
        return usableExplanation(context->explanation) && context->approvedTasks.empty();
    }
    if (context->mode == "check") {
        if (!context->explanation.empty() || context->approvedTasks.empty()) {
            return false;
        }
        for (std::size_t i = 0; i < context->approvedTasks.size(); ++i) {
            const auto& task = context->approvedTasks[i];
            // Refs have to follow their position: T1, T2, T3. A list of T1 and T3 is refused. This
            // makes them unique, keeps them apart from ORDINARY, DENIED and NEW_TASK, and lets the
            // grammar quote them without escaping.
            if (task.ref != fmt::format("T{}", i + 1) || !usableExplanation(task.explanation)) {
                return false;
            }
        }
        return true;
    }
    return false;
}

std::string classifierInputJSON(const platform::json::Value& object) {
    // The canonical writer already sorts keys bytewise, writes "/" and non-ASCII text as their own
    // bytes and escapes the rest as standard JSON; "/" and "<" only occur inside strings.
    const auto written = platform::json::writeCanonical(object);
    if (!written) {
        // Callers pass only valid UTF-8 strings and arrays of them.
        std::abort();
    }
    return replaceAll(replaceAll(*written, "/", "\\/"), "<", "\\u003c");
}

std::string browserAssessmentPrompt(const std::optional<neighbours::BrowserAssessmentContext>& context,
                                    std::string_view goal) {
    using platform::json::Value;
    if (!context) {
        return "GOAL_JSON:\n" + classifierInputJSON(Value{{"goal", goal}});
    }
    // The writer sorts the keys, so the order of insertion doesn't show: a check context is
    // written as approved_tasks, goal, mode. The tasks are an array and keep their order, on which
    // the prompt's "first ref" rule depends.
    Value input{{"goal", goal}, {"mode", context->mode}};
    if (context->mode == "explanation") {
        input["explanation"] = context->explanation;
    } else {
        Value tasks = Value::array();
        for (const auto& task : context->approvedTasks) {
            tasks.push_back(Value{{"ref", task.ref}, {"explanation", task.explanation}});
        }
        input["approved_tasks"] = std::move(tasks);
    }
    return "PERMISSION_CONTEXT_JSON:\n" + classifierInputJSON(input);
}

std::string browserAssessmentGrammar(const std::optional<neighbours::BrowserAssessmentContext>& context) {
    if (!context) {
        return std::string(QuenlithConfig::classifyGrammar);
    }
    std::string grammar(QuenlithConfig::browserPermissionGrammarPrefix);
    // Each call leaves a trailing " | ", so another alternative must follow; the closing "DENIED"
    // is that one. In explanation mode the rule ends as `"NEW_TASK" | "DENIED"`.
    auto alternative = [&grammar](std::string_view word) { grammar.append("\"").append(word).append("\" | "); };
    if (context->mode == "explanation") {
        alternative("NEW_TASK");
    } else {
        for (const auto& task : context->approvedTasks) {
            alternative(task.ref);
        }
    }
    grammar.append("\"DENIED\"");
    return grammar;
}

} // namespace quenlith::model
