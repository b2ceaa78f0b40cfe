/*
 * Lets browser code ask the session manager for page classifications and session state without
 * owning it. Each call locks the weak pointer, which keeps the manager alive for that call, and
 * forwards to it; once the manager is gone, each call gives a fixed fallback instead.
 */
#include "browser/browser_classification_session.hpp"

#include "storage/quenlith_state_store.hpp"

namespace quenlith::browser {

namespace {

class SessionManagerClassification final : public BrowserClassificationSession {
public:
    explicit SessionManagerClassification(std::weak_ptr<session::SessionManager> manager) : manager_(std::move(manager)) {}

    void classifyPage(const std::string& browser, const std::string& submissionID, const std::string& url,
                      const std::string& title, std::optional<std::string> image, const std::string& cancellationID,
                      std::optional<std::string> encoderIdentity,
                      std::optional<neighbours::BrowserAssessmentContext> assessmentContext,
                      PageCompletion completion) override {
        auto manager = manager_.lock();
        if (!manager) {
            // The completion is still called, with nullopt, and it runs on the caller's thread
            // before classifyPage returns.
            completion(std::nullopt);
            return;
        }
        manager->classifyPage(browser, submissionID, url, title, std::move(image), cancellationID,
                              std::move(encoderIdentity), std::move(assessmentContext), std::move(completion));
    }

    bool snapshotAskBeforeBlocking() override {
        auto manager = manager_.lock();
        // Without a manager the answer is true, which a caller cannot tell from a real setting.
        return manager ? manager->snapshotAskBeforeBlocking() : true;
    }

    JSONValue browserSessionSnapshot() override {
        if (auto manager = manager_.lock()) {
            return manager->browserSessionSnapshot();
        }
        return JSONValue::object();
    }

private:
    // Weak because the manager is itself given the browser coordinator that receives this adapter;
    // a strong pointer could close an ownership cycle.
    std::weak_ptr<session::SessionManager> manager_;
};

} // namespace

std::shared_ptr<BrowserClassificationSession> sessionManagerClassification(std::weak_ptr<session::SessionManager> manager) {
    return std::make_shared<SessionManagerClassification>(std::move(manager));
}

} // namespace quenlith::browser
