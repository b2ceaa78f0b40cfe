#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/assessment/browser_model_assessment.hpp"
#include "model/wrapper/llama_engine.hpp"
#include "platform/json/value.hpp"
#include "neighbours/browser_assessment.hpp"

namespace quenlith::model {

// The result of classifyScreenshot: the dictionary ("status" "success" with "page", "surface",
// "result", "content_format", "is_feed" and "benchmarks" {"llm_ms", "total_ms"}; or "status" "error"
// with "error"), and the ACCESS verdict that the dictionary's "permission" entry stands for.
struct ScreenshotAssessment {
    platform::json::Value dictionary;
    std::optional<neighbours::BrowserPermissionAssessment> permission;
    friend bool operator==(const ScreenshotAssessment&, const ScreenshotAssessment&) = default;
};

// Classifies a browser screenshot against the goal: goal mode without a context, permission mode
// with one. Runs the model synchronously on the calling thread (loading it when needed); the caller
// keeps the cancellation identifier's bookkeeping (LlamaEngine::finishArbiterCancellation).
ScreenshotAssessment classifyScreenshot(std::optional<std::string_view> imageData, std::string_view studyGoal,
                                        const std::optional<neighbours::BrowserAssessmentContext>& assessmentContext,
                                        std::optional<std::string_view> encoderIdentity,
                                        std::optional<std::string> cancellationID,
                                        LlamaEngine& engine = *LlamaEngine::shared());

// Whether a user's justification for opening a blocked application fits the goal:
// {"approved": bool, "response": the model's trimmed answer}.
platform::json::Value justifyAppWithLLM(std::string_view appName, std::string_view explanation,
                                        std::string_view studyGoal, LlamaEngine& engine = *LlamaEngine::shared());

// Drops the reusable screenshot embedding.
void clearClassificationSessionCaches(LlamaEngine& engine = *LlamaEngine::shared());

// The user prompt: "GOAL_JSON:\n{...}" in goal mode, "PERMISSION_CONTEXT_JSON:\n{...}" with a context.
std::string browserAssessmentPrompt(const std::optional<neighbours::BrowserAssessmentContext>& context,
                                    std::string_view goal);
// The goal-mode grammar, or the permission grammar completed with the context's ACCESS words.
std::string browserAssessmentGrammar(const std::optional<neighbours::BrowserAssessmentContext>& context);
// The answer, read exactly as the model produced it, when it is one the grammar allows.
std::optional<BrowserModelAssessment> parseBrowserAssessment(
    std::string_view answer, const std::optional<neighbours::BrowserAssessmentContext>& context);
bool validBrowserAssessmentContext(const std::optional<neighbours::BrowserAssessmentContext>& context);
// Compact JSON with sorted keys, "/" written as "\/" and every "<" as "\u003c". The value must be
// encodable (strings, arrays and objects of them).
std::string classifierInputJSON(const platform::json::Value& object);
// Removes thinking blocks from free-form model text.
std::string cleanModelResponse(std::string_view text);

} // namespace quenlith::model
