// Whether a user's reason for opening a blocked application fits the focus goal.
#include "model/assessment/page_assessment.hpp"
#include "platform/text/white_space.hpp"

namespace quenlith::model {

platform::json::Value justifyAppWithLLM(std::string_view appName, std::string_view explanation,
                                        std::string_view studyGoal, LlamaEngine& engine) {
    // The user's words go in as they are: the answer is only ever read for a leading YES.
    std::string prompt = "A user is in a focus session with the goal: \"";
    prompt.append(studyGoal).append("\"\n\nThey tried to open the app \"").append(appName);
    prompt.append("\" which was blocked. Their justification: \"").append(explanation);
    prompt.append("\"\n\nIs this justification reasonable and directly relevant to their focus goal? Reply with "
                  "YES or NO.");
    const auto answer = engine.generate("", prompt, std::nullopt, 256, 0.0f);
    if (!answer && answer.error() == GenerationFailure::promptTooLong) {
        return {{"approved", false},
                {"response", "This reason is too long for the local model. Shorten it and try again."},
                {"error_code", "explanation_too_long"}};
    }
    if (!answer) {
        return {{"approved", false}, {"response", "AI unavailable: local model not ready"}};
    }
    const std::string_view trimmed = platform::text::trimWhiteSpace(*answer);
    std::string firstLine(platform::text::trimWhiteSpace(trimmed.substr(0, trimmed.find('\n'))));
    for (char& c : firstLine) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return {{"approved", firstLine.starts_with("YES")}, {"response", std::string(trimmed)}};
}

} // namespace quenlith::model
