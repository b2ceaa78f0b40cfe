#pragma once

#include <string>

namespace quenlith::browser {

// The model wrapper's members that browser protection calls: cancelling and forgetting a model run by
// its cancellation identifier, dropping the reusable screenshot embedding, and clearing the
// classification caches of a session. The default is the process's shared engine.
class BrowserModelEngine {
public:
    virtual ~BrowserModelEngine() = default;
    virtual void cancelArbiter(const std::string& cancellationID) = 0;
    virtual void finishArbiterCancellation(const std::string& cancellationID) = 0;
    virtual void invalidateImageComputation() = 0;
    virtual void clearClassificationSessionCaches() = 0;
};

} // namespace quenlith::browser
