#pragma once

#include <functional>

#include "platform/json/value.hpp"

namespace quenlith::update {

// The application's update manager, as the maintenance coordinator uses it: installing the current
// verified build when protection must be set up or repaired, and freezing updates before saved data is
// erased. The update side implements it; tests substitute fakes.
class MaintenanceUpdateManager {
public:
    virtual ~MaintenanceUpdateManager() = default;

    // Check (the running build accepted), download and apply in one run on the update queue; `completion`
    // receives the dictionary the apply step answers. False, with `completion` never called, when the run
    // did not start (frozen for data removal, or a product maintenance run already under way).
    virtual bool startProductMaintenance(std::function<void(platform::json::Value)> completion) = 0;

    // Freezes the manager for good: no check, download or installation starts from now on. Returns only
    // after a check or download already running on the update queue has ended.
    virtual void stopForDataRemoval() = 0;
};

} // namespace quenlith::update
