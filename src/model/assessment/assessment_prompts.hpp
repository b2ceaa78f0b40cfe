#pragma once

#include <cstdint>
#include <string_view>

namespace quenlith::model {

// Constants of the page assessment.
namespace QuenlithConfig {

// The goal-mode system prompt (2747 bytes).
extern const std::string_view classifySystemPrompt;
// The permission-mode system prompt (5134 bytes).
extern const std::string_view browserPermissionSystemPrompt;
// The goal-mode grammar (152 bytes): PAGE, FEED and FORMAT lines.
extern const std::string_view classifyGrammar;
// The permission grammar's fixed part (599 bytes), ending in "task-access ::= ": the alternatives of
// that last rule follow from the context.
extern const std::string_view browserPermissionGrammarPrefix;
// The answer budget of a page assessment.
inline constexpr std::int32_t browserAssessmentMaxTokens = 96;

} // namespace QuenlithConfig
} // namespace quenlith::model
