/*
 * Passes browser protection's model calls on to the process-wide LlamaEngine. The engine is looked
 * up inside each call and not stored, so holding the adapter alone does not create it.
 */
#include "browser/browser_model_engine.hpp"

#include "model/assessment/page_assessment.hpp"
#include "model/wrapper/llama_engine.hpp"

namespace quenlith::browser {

namespace {

class SharedModelEngine final : public BrowserModelEngine {
public:
    void cancelArbiter(const std::string& id) override { model::LlamaEngine::shared()->cancelArbiter(id); }
    void finishArbiterCancellation(const std::string& id) override {
        model::LlamaEngine::shared()->finishArbiterCancellation(id);
    }
    void invalidateImageComputation() override { model::LlamaEngine::shared()->invalidateImageComputation(); }
    void clearClassificationSessionCaches() override { model::clearClassificationSessionCaches(*model::LlamaEngine::shared()); }
};

} // namespace

std::shared_ptr<BrowserModelEngine> sharedBrowserModelEngine() {
    // Allocated once and never deleted, so the reference stays valid even for code still running
    // during static destruction.
    static const auto& engine = *new auto(std::make_shared<SharedModelEngine>());
    return engine;
}

} // namespace quenlith::browser
