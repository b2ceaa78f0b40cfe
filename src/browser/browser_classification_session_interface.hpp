#pragma once

#include <functional>
#include <optional>
#include <string>

#include "browser/browser_json.hpp"
#include "neighbours/browser_assessment.hpp"
#include "session/session_manager.hpp"

namespace quenlith::browser {

// One model verdict on a page, as the session manager hands it back.
using BrowserPageDecision = session::SessionManager::PageDecision;

// What browser protection needs of the session manager: the page classification that runs the model,
// the ask-before-blocking preference and the session fields shown in the extension. The product's
// implementation forwards to the process's SessionManager; tests script their own.
class BrowserClassificationSession {
public:
    using PageCompletion = std::function<void(std::optional<BrowserPageDecision>)>;

    virtual ~BrowserClassificationSession() = default;

    // Calls `completion` exactly once: at once on this thread when nothing can be classified, or later
    // from another thread.
    virtual void classifyPage(const std::string& browser, const std::string& submissionID, const std::string& url,
                              const std::string& title, std::optional<std::string> image,
                              const std::string& cancellationID, std::optional<std::string> encoderIdentity,
                              std::optional<neighbours::BrowserAssessmentContext> assessmentContext,
                              PageCompletion completion) = 0;
    virtual bool snapshotAskBeforeBlocking() = 0;
    // {"session_active", "goal", "theme", "unstoppable", "session_remaining_seconds",
    // "session_duration_seconds", "ask_before_blocking"}.
    virtual JSONValue browserSessionSnapshot() = 0;
};

} // namespace quenlith::browser
